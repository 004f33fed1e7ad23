/*
 * Implements the Listener that files a decoded job. open creates the folder and opens
 * commands.txt, plus raw.bin when keepRaw is set; after that the decoder's command, label and
 * record callbacks write into those files. Each label becomes a PNG, is counted for summary and is
 * passed to onLabel. A file failure after open never stops the decoding: setError keeps only the
 * first one for ioError. close should come before ioError is read, because a failing fclose of
 * raw.bin is reported there; the destructor calls close too.
 */
#include "jobfiles.h"

#include "png.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tspl
{

// Walks the path one slash at a time and calls mkdir on each prefix, so "a/b/c" tries "a", "a/b",
// then "a/b/c". After the last segment pos is size + 1, which ends the loop. A prefix that already
// exists (EEXIST) is not an error.
bool makeDirectories(const std::string& path, std::string& error)
{
    std::string partial;
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t slash = path.find('/', pos);
        if (slash == std::string::npos)
            slash = path.size();
        partial = path.substr(0, slash);
        pos = slash + 1;
        // A leading slash gives an empty prefix, which is skipped.
        if (partial.empty())
            continue;
        if (mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
            error = partial + ": " + std::strerror(errno);
            return false;
        }
    }
    struct stat st
    {};
    // EEXIST is also returned when a plain file has that name, so the final stat checks that the
    // path really is a folder.
    if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        error = path + ": not a folder";
        return false;
    }
    return true;
}

JobFiles::JobFiles(std::string dir, bool keepRaw) : dir_(std::move(dir)), keepRaw_(keepRaw) {}

JobFiles::~JobFiles()
{
    close();
}

bool JobFiles::open(std::string& error)
{
    if (!makeDirectories(dir_, error))
        return false;
    const std::string commands = dir_ + "/commands.txt";
    commands_ = std::fopen(commands.c_str(), "w");
    if (!commands_) {
        error = commands + ": " + std::strerror(errno);
        return false;
    }
    if (keepRaw_) {
        const std::string raw = dir_ + "/raw.bin";
        raw_ = std::fopen(raw.c_str(), "wb");
        if (!raw_) {
            error = raw + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

void JobFiles::close()
{
    if (commands_)
        std::fclose(commands_);
    // Only raw.bin's fclose is checked, since that is where its buffered bytes get written. Both
    // pointers are reset, so a second close, such as the one in the destructor, does nothing.
    if (raw_ && std::fclose(raw_) != 0)
        setError(dir_ + "/raw.bin: write failed");
    commands_ = nullptr;
    raw_ = nullptr;
}

void JobFiles::setError(const std::string& error)
{
    // Later failures are dropped, so ioError names where things first went wrong.
    if (ioError_.empty())
        ioError_ = error;
}

void JobFiles::note(const std::string& line)
{
    // Offset 0 does no harm, because command ignores its offset.
    command(0, line);
}

void JobFiles::command(uint64_t, const std::string& text)
{
    // Before open or after close, nothing is written.
    if (!commands_)
        return;
    // Flushed per line so that a running job can be watched.
    if (std::fprintf(commands_, "%s\n", text.c_str()) < 0 || std::fflush(commands_) != 0)
        setError(dir_ + "/commands.txt: write failed");
}

void JobFiles::label(const Label& label)
{
    char name[32];
    // The number comes from labelFiles_, which grows only after a successful rename, so a failed
    // label's number is reused by the next label. The first label is label-001.png; the 1000th is
    // label-1000.png.
    std::snprintf(name, sizeof name, "label-%03zu.png", labelFiles_.size() + 1);
    const std::string path = dir_ + "/" + name;
    const std::string temporary = dir_ + "/." + name + ".part";
    std::string error;
    if (!writePng(temporary, label, error)) {
        setError(error);
        return;
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        setError(path + ": " + std::strerror(errno));
        return;
    }
    labelFiles_.push_back(path);
    labelInfo_.push_back(std::string(name) + ": " + std::to_string(label.width) + " x "
                         + std::to_string(label.height) + " dots, " + std::to_string(label.black())
                         + " black");
    if (onLabel)
        onLabel(path, label);
}

void JobFiles::record(const uint8_t* data, size_t size)
{
    // Nothing is written when raw.bin was not asked for. Each chunk is flushed, so the file keeps
    // up with a running job.
    if (!raw_ || size == 0)
        return;
    if (std::fwrite(data, 1, size, raw_) != size || std::fflush(raw_) != 0)
        setError(dir_ + "/raw.bin: write failed");
}

std::vector<std::string> JobFiles::summary(const Decoder& decoder) const
{
    std::vector<std::string> lines;
    lines.push_back("bytes: " + std::to_string(decoder.offset()));
    lines.push_back("commands: " + std::to_string(decoder.commands()));
    lines.push_back("labels: " + std::to_string(decoder.labels()));
    lines.insert(lines.end(), labelInfo_.begin(), labelInfo_.end());
    return lines;
}

} // namespace tspl
