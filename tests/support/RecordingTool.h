// Recording tools: fakes of the command-line tools the program runs (blueutil, lpadmin,
// networksetup, nmcli ...), so that a test sees every run's exact arguments and decides the
// answer. A run appends its arguments to the tool's record, each followed by the unit separator
// (0x1f), one run a line; then the tool does what the test wrote (answer, fail, hand the run on
// to the real tool). The build writes the link tests' recording blueutil with the same script
// (write_recording_tool.cpp).
#pragma once

#include "tests/support/TempFolder.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace veltest
{

using ToolArgs = std::vector<std::string>;

// text as one shell word.
inline std::string shellQuoted(const std::string& text)
{
    std::string word = "'";
    for (const char c : text)
        word += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return word + "'";
}

// A recording tool's script. record: a shell word naming the record file (nothing is recorded
// when it expands to nothing); first: shell words recorded ahead of the arguments (an
// environment variable the tool saw, say); body: bash run after the record, with N the run's
// number from 1. The record takes no program but bash (a test may give the tool a bare PATH),
// and its line goes out in one write, so that runs at the same time keep theirs whole.
inline std::string recordingScript(const std::string& record, const std::string& body,
                                   const std::string& first = "")
{
    return "#!/bin/bash\n"
           "record="
           + record
           + "\n"
             "if [ -n \"$record\" ]; then\n"
             "  N=1; while IFS= read -r _; do N=$((N + 1)); done 2>/dev/null < \"$record\"\n"
             "  line=; for a in "
           + first
           + " \"$@\"; do line=\"$line$a\"$'\\037'; done\n"
             "  printf '%s\\n' \"$line\" >> \"$record\"\n"
             "fi\n"
           + body + "\n";
}

// Writes the script as an executable at path, replacing what was there in one step (a run
// still going keeps the old one).
inline bool writeRecordingTool(const std::string& path, const std::string& script)
{
    const std::string part = path + ".part";
    {
        std::ofstream out(part, std::ios::trunc);
        out << script;
        if (!out.flush())
            return false;
    }
    return ::chmod(part.c_str(), 0755) == 0 && std::rename(part.c_str(), path.c_str()) == 0;
}

// The runs in a record, in order, each as its arguments.
inline std::vector<ToolArgs> recordedRuns(const std::string& record)
{
    std::vector<ToolArgs> runs;
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);) {
        ToolArgs args;
        std::string arg;
        for (const char c : line) {
            if (c == '\x1f') {
                args.push_back(arg);
                arg.clear();
            } else {
                arg += c;
            }
        }
        if (!arg.empty())
            args.push_back(arg); // an unterminated rest, kept so that it shows
        runs.push_back(args);
    }
    return runs;
}

inline QList<QStringList> qtRuns(const std::vector<ToolArgs>& runs)
{
    QList<QStringList> result;
    for (const ToolArgs& args : runs) {
        QStringList list;
        for (const std::string& arg : args)
            list << QString::fromStdString(arg);
        result << list;
    }
    return result;
}

// A folder of recording tools; tool T records into <folder>/T.calls. Either a temporary folder
// of its own, put first on this process's PATH while the object lives or left off it, or a
// folder that exists (beside the test program, where the program runs blueutil from), of which
// only the tools and records written here are removed at the end.
class RecordingTools
{
public:
    enum Placement
    {
        FirstOnPath,
        OffPath
    };

    explicit RecordingTools(Placement placement = FirstOnPath)
        : m_own(std::make_unique<TempFolder>("velfake")), m_dir(m_own->path())
    {
        if (placement == FirstOnPath) {
            const char* path = std::getenv("PATH");
            m_savedPath = path ? path : "";
            m_onPath = true;
            ::setenv("PATH", (m_dir + ":" + m_savedPath).c_str(), 1);
        }
    }
    explicit RecordingTools(std::string dir) : m_dir(std::move(dir)) {}
    ~RecordingTools()
    {
        if (m_onPath)
            ::setenv("PATH", m_savedPath.c_str(), 1);
        for (const std::string& tool : m_tools) {
            std::remove(path(tool).c_str());
            std::remove(record(tool).c_str());
        }
    }
    RecordingTools(const RecordingTools&) = delete;
    RecordingTools& operator=(const RecordingTools&) = delete;

    // The tool as found on the system, whatever comes first on PATH.
    static std::string realTool(const std::string& name)
    {
        for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
            const std::string p = std::string(dir) + "/" + name;
            if (::access(p.c_str(), X_OK) == 0)
                return p;
        }
        return name;
    }

    // A tool that records its run, then runs body (see recordingScript); its path.
    std::string add(const std::string& tool, const std::string& body, const std::string& first = "")
    {
        m_tools.insert(tool);
        writeRecordingTool(path(tool), recordingScript(shellQuoted(record(tool)), body, first));
        return path(tool);
    }
    // A tool that prints output, exactly, and exits with status.
    std::string answer(const std::string& tool, const std::string& output, int status = 0)
    {
        return add(tool, "printf '%s' " + shellQuoted(output) + "\nexit " + std::to_string(status));
    }

    std::vector<ToolArgs> runs(const std::string& tool) const { return recordedRuns(record(tool)); }
    QList<QStringList> qtRuns(const std::string& tool) const { return veltest::qtRuns(runs(tool)); }
    // Forgets the runs so far.
    void clear(const std::string& tool) const { std::remove(record(tool).c_str()); }

    std::string path(const std::string& tool) const { return m_dir + "/" + tool; }
    std::string record(const std::string& tool) const { return m_dir + "/" + tool + ".calls"; }
    const std::string& dir() const { return m_dir; }

private:
    std::unique_ptr<TempFolder> m_own;
    std::string m_dir;
    std::string m_savedPath;
    bool m_onPath = false;
    std::set<std::string> m_tools;
};

} // namespace veltest
