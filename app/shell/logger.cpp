#include "app/shell/logger.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>

#include <spdlog/async.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/details/thread_pool.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
constexpr std::size_t kQueueSlots = 131072;
// One writer: with several, lines logged at nearly the same moment reach the file out of order.
constexpr std::size_t kPoolThreads = 1;
constexpr std::size_t kMaxFileSize = 2097152;
constexpr std::size_t kOlderFiles = 5;
constexpr const char* kBeginLine = "-----------------------[ BEGIN ]-------------------";
constexpr const char* kEndLine = "-----------------------[ END ]-------------------";
// The log holds network names and addresses: other users may neither enter its folder nor
// read its files.
constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;

// Makes the folder with the log's mode, or narrows an existing one to it. Quiet: what fails
// here shows when the file is opened.
void makePrivateFolder(const std::filesystem::path& folder)
{
    if (folder.empty())
        return;
    if (::mkdir(folder.c_str(), kFolderMode) == 0)
        return;
    struct stat st {};
    if (errno == EEXIST && ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)
        && (st.st_mode & 07777) != kFolderMode)
        ::chmod(folder.c_str(), kFolderMode);
}

// A log file with the log's mode, made before the sink opens it (at the start and after each
// rotation), so that it is never readable by others, not even for a moment.
void makePrivateFile(const std::string& path)
{
    makePrivateFolder(std::filesystem::path(path).parent_path());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, kFileMode);
    if (fd < 0)
        return;
    ::fchmod(fd, kFileMode);
    ::close(fd);
}
} // namespace

logger* logger::get()
{
    static logger instance;
    return &instance;
}

logger::logger()
    : m_level(spdlog::level::debug)
{
}

logger::~logger()
{
    // The logger first, then the pool: the pool's threads write what is
    // still queued before they end.
    m_logger.reset();
    m_pool.reset();
}

bool logger::init(std::string_view path, bool console)
{
    if (m_initialised.load())
        return true;

    m_path = std::string(path);

    std::vector<spdlog::sink_ptr> sinks;
    if (console)
        sinks.push_back(std::make_shared<spdlog::sinks::stdout_color_sink_mt>());

    std::string failure;
    try {
        const std::filesystem::path file(m_path);
        if (file.has_parent_path()) {
            const std::filesystem::path folder = file.parent_path();
            if (folder.has_parent_path())
                std::filesystem::create_directories(folder.parent_path());
            makePrivateFolder(folder);
        }
        // Older files of a run that left them readable are narrowed too.
        for (std::size_t i = 1; i <= kOlderFiles; ++i)
            ::chmod(spdlog::sinks::rotating_file_sink_mt::calc_filename(m_path, i).c_str(), kFileMode);
        spdlog::file_event_handlers events;
        events.before_open = [](const spdlog::filename_t& name) { makePrivateFile(name); };
        // An existing file keeps its mode through the open: narrowed here.
        events.after_open = [](const spdlog::filename_t&, std::FILE* stream) {
            ::fchmod(::fileno(stream), kFileMode);
        };
        sinks.push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
            m_path, kMaxFileSize, kOlderFiles, false, events));
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!failure.empty()) {
        std::fprintf(stderr, "Cannot open the log file %s (%s); logging to standard error instead.\n",
                     m_path.c_str(), failure.c_str());
        std::fflush(stderr);
        if (!console)
            sinks.push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
    }

    spdlog::init_thread_pool(kQueueSlots, kPoolThreads);
    m_pool = spdlog::thread_pool();
    m_logger = std::make_shared<spdlog::async_logger>(std::string(), sinks.begin(), sinks.end(), m_pool,
                                                      spdlog::async_overflow_policy::block);
    const auto level = static_cast<spdlog::level::level_enum>(m_level);
    m_logger->set_level(level);
    m_logger->flush_on(level);
    m_logger->log(spdlog::source_loc{}, spdlog::level::info, spdlog::string_view_t(kBeginLine));
    m_initialised.store(true);
    return failure.empty();
}

void logger::shutdown()
{
    if (!m_initialised.load() || !m_logger)
        return;
    m_logger->log(spdlog::source_loc{}, spdlog::level::info, spdlog::string_view_t(kEndLine));
    m_logger->flush();
}

void logger::shutdown_now()
{
    log_now(spdlog::source_loc{}, spdlog::level::info, kEndLine);
}

void logger::log_now(const spdlog::source_loc& loc, spdlog::level::level_enum lvl, std::string_view text)
{
    if (!m_initialised.load() || !m_logger)
        return;
    // Bounded: the process is about to end and must not hang here.
    for (int i = 0; i < 200 && m_pool && m_pool->queue_size() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!m_logger->should_log(lvl))
        return;
    try {
        const spdlog::details::log_msg msg(loc, m_logger->name(), lvl, spdlog::string_view_t(text.data(), text.size()));
        for (const auto& sink : m_logger->sinks()) {
            if (sink->should_log(lvl))
                sink->log(msg);
            sink->flush();
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%.*s\n(log write failed: %s)\n", static_cast<int>(text.size()), text.data(), e.what());
    }
}

logger::log_stream::log_stream(const spdlog::source_loc& loc, spdlog::level::level_enum lvl, std::string_view prefix)
    : m_loc(loc)
    , m_level(lvl)
    , m_prefix(prefix)
{
}

logger::log_stream::~log_stream()
{
    flush();
}

void logger::log_stream::flush()
{
    const std::string text = m_prefix + str();
    str(std::string());
    logger::get()->log(m_loc, m_level, text.c_str());
}

void log_init(const char* path, bool console)
{
    logger::get()->init(path ? path : "", console);
}

void log_end()
{
    logger::get()->shutdown();
}

void log_end_now()
{
    logger::get()->shutdown_now();
}
