// Writes what a decoded job printed into one folder: label-001.png,
// label-002.png ... (each written under a temporary name and renamed, so a
// reader never sees half a file), commands.txt (one line per command, written
// as the commands arrive) and, when asked for, raw.bin with the bytes received.
#pragma once

#include "decoder.h"

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace tspl
{

// Creates the folder and its parents; false with a reason on failure.
bool makeDirectories(const std::string& path, std::string& error);

class JobFiles : public Listener
{
public:
    JobFiles(std::string dir, bool keepRaw);
    ~JobFiles() override;
    JobFiles(const JobFiles&) = delete;
    JobFiles& operator=(const JobFiles&) = delete;

    // Creates the folder and opens the files.
    bool open(std::string& error);
    // Adds a line of the printer's own to commands.txt, such as an error.
    void note(const std::string& line);
    void close();

    void command(uint64_t offset, const std::string& text) override;
    void label(const Label& label) override;
    void record(const uint8_t* data, size_t size) override;

    const std::string& dir() const { return dir_; }
    const std::vector<std::string>& labelFiles() const { return labelFiles_; }
    // The first file error, empty while all went well.
    const std::string& ioError() const { return ioError_; }
    // Called after each label file is in place, with its path.
    std::function<void(const std::string&, const Label&)> onLabel;

    // Lines that describe the job: counts and one line per label.
    std::vector<std::string> summary(const Decoder& decoder) const;

private:
    void setError(const std::string& error);

    std::string dir_;
    bool keepRaw_;
    FILE* commands_ = nullptr;
    FILE* raw_ = nullptr;
    std::vector<std::string> labelFiles_;
    std::vector<std::string> labelInfo_;
    std::string ioError_;
};

} // namespace tspl
