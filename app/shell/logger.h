// Process-wide file logger: one asynchronous spdlog logger over a rotating file.
#pragma once

#include <atomic>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include <spdlog/async_logger.h>
#include <spdlog/common.h>

namespace spdlog::details {
class thread_pool;
}

class logger
{
public:
    // Collects text through the stream operators and logs it, prefix first,
    // when it goes out of scope.
    class log_stream : public std::ostringstream
    {
    public:
        log_stream(const spdlog::source_loc& loc, spdlog::level::level_enum lvl, std::string_view prefix);
        ~log_stream() override;
        void flush();

    private:
        spdlog::source_loc m_loc;
        spdlog::level::level_enum m_level;
        std::string m_prefix;
    };

    static logger* get();

    // Opens the log at path (once). When the file cannot be opened the
    // messages go to standard error instead and false is returned.
    bool init(std::string_view path, bool console);
    // Writes the closing line and asks for a flush; the logger stays usable.
    void shutdown();
    // The closing line written as log_now writes, for a process that ends at once (_exit).
    void shutdown_now();

    // Without arguments the text is logged verbatim; with arguments it is an
    // fmt format string. Does nothing before init.
    template<typename... Args>
    void log(const spdlog::source_loc& loc, spdlog::level::level_enum lvl, const char* text, const Args&... args)
    {
        if (!m_initialised.load() || !m_logger || text == nullptr)
            return;
        if constexpr (sizeof...(Args) == 0)
            m_logger->log(loc, lvl, spdlog::string_view_t(text));
        else
            m_logger->log(loc, lvl, fmt::runtime(text), args...);
    }

    // Writes one message straight to the sinks and flushes them, after giving
    // the queue a bounded moment to drain: for a message the process will not
    // survive (Qt's fatal messages abort right after the handler returns).
    void log_now(const spdlog::source_loc& loc, spdlog::level::level_enum lvl, std::string_view text);

    logger(const logger&) = delete;
    logger& operator=(const logger&) = delete;

private:
    logger();
    ~logger();

    std::string m_path;
    std::atomic<bool> m_initialised{false};
    int m_level;
    std::shared_ptr<spdlog::async_logger> m_logger;
    // Held so that the queue is still written when spdlog's registry is torn
    // down at exit before this object.
    std::shared_ptr<spdlog::details::thread_pool> m_pool;
};

void log_init(const char* path, bool console);
void log_end();
void log_end_now();
