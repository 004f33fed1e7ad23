// tspldecode: decodes a TSPL job file as a label printer would and writes the
// printed labels as PNG files plus a command log into a folder.
#include "decoder.h"
#include "jobfiles.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

// Returns 2 for bad arguments, which keeps it apart from 1 for a failed job.
int usage()
{
    std::fprintf(stderr, "Usage: tspldecode [--dpi N] JOBFILE OUTDIR\n"
                         "Decodes the TSPL job in JOBFILE (\"-\" for standard input) and writes each\n"
                         "printed label as OUTDIR/label-001.png, label-002.png ... and the command log\n"
                         "as OUTDIR/commands.txt.\n"
                         "N is the printer resolution in dots per inch, 100 to 600 (203 or 300 for the\n"
                         "supported printers). The label size comes from the job's own SIZE line, which\n"
                         "needs N: without --dpi a job with a SIZE line is refused.\n"
                         "Exit status 0 when the job decodes cleanly and every black dot lies on the\n"
                         "label; 1 on a decoding or file error or when black dots fall outside the label\n"
                         "(the labels are still written, clipped as a printer would print them).\n");
    return 2;
}

// Job files that remember the first BITMAP drawn partly off the label.
class DecodeFiles : public tspl::JobFiles
{
public:
    using JobFiles::JobFiles;
    // Only the first clipping BITMAP is kept for the message; later reports are ignored.
    void clipped(uint64_t offset, long blackDots, int width, int height) override
    {
        if (!clipped_.empty())
            return;
        clipped_ = "byte " + std::to_string(offset) + ": BITMAP puts " + std::to_string(blackDots)
                   + " black dots outside the " + std::to_string(width) + " x " + std::to_string(height)
                   + "-dot label";
    }
    const std::string& firstClipped() const { return clipped_; }

private:
    std::string clipped_;
};

} // namespace

int main(int argc, char** argv)
{
    tspl::Options options;
    options.dpi = 0; // a printer's resolution is never guessed
    int i = 1;
    if (i < argc && std::strcmp(argv[i], "--dpi") == 0) {
        char* end = nullptr;
        if (i + 1 >= argc)
            return usage();
        options.dpi = std::strtod(argv[i + 1], &end);
        // strtod must use up the whole argument, so "300dpi" is refused. The value must lie in 100
        // to 600, and the negated test also refuses NaN, which fails every comparison.
        if (!end || *end || !(options.dpi >= tspl::kMinDpi && options.dpi <= tspl::kMaxDpi))
            return usage();
        i += 2;
    }
    // Exactly JOBFILE and OUTDIR must remain, and --dpi is recognised only as the first argument.
    if (argc - i != 2)
        return usage();
    const std::string input = argv[i];
    const std::string outdir = argv[i + 1];

    FILE* in = input == "-" ? stdin : std::fopen(input.c_str(), "rb");
    if (!in) {
        std::fprintf(stderr, "tspldecode: %s: %s\n", input.c_str(), std::strerror(errno));
        return 1;
    }
    // false: this tool never keeps raw.bin.
    DecodeFiles files(outdir, false);
    std::string error;
    if (!files.open(error)) {
        std::fprintf(stderr, "tspldecode: %s\n", error.c_str());
        return 1;
    }
    // The decoder reports to files, which must outlive it. files is opened first, so the first
    // command already has commands.txt to go to.
    tspl::Decoder decoder(files, options);
    unsigned char buffer[65536];
    size_t n = 0;
    bool readError = false;
    // feed's result is ignored, and the whole input is read even after the decoder has failed.
    // finish then reports the failure.
    while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0)
        decoder.feed(buffer, n);
    // A return of 0 from fread means end of file or an error, and ferror tells the two apart.
    if (std::ferror(in))
        readError = true;
    if (in != stdin)
        std::fclose(in);
    int status = 0;
    if (readError) {
        std::fprintf(stderr, "tspldecode: %s: read error\n", input.c_str());
        status = 1;
    } else if (!decoder.finish()) {
        // The error goes into commands.txt as well as to stderr, so the log shows where the job
        // stopped.
        files.note("error: " + decoder.errorMessage());
        std::fprintf(stderr, "tspldecode: %s: %s\n", input.c_str(), decoder.errorMessage().c_str());
        // Without --dpi, an error whose text starts with "SIZE " gets a hint to give the
        // resolution.
        if (options.dpi <= 0 && decoder.error().compare(0, 5, "SIZE ") == 0)
            std::fprintf(stderr, "tspldecode: give the printer resolution with --dpi N (203 or 300)\n");
        status = 1;
    }
    // Clipping sets the exit status to 1 even when decoding succeeded; the labels have already
    // been written.
    if (!files.firstClipped().empty()) {
        std::fprintf(stderr, "tspldecode: %s: %s (a wrong --dpi or a job larger than its SIZE)\n",
                     input.c_str(), files.firstClipped().c_str());
        status = 1;
    }
    // ioError is read only after close, because close can still record an error.
    files.close();
    if (!files.ioError().empty()) {
        std::fprintf(stderr, "tspldecode: %s\n", files.ioError().c_str());
        status = 1;
    }
    // The summary goes to standard output and is printed whatever the status.
    for (const std::string& line : files.summary(decoder))
        std::printf("%s\n", line.c_str());
    return status;
}
