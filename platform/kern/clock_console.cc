// clock_console.cc -- time_second and its ticker; the console.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "kern_private.h"

namespace {

int64_t wall_seconds()
{
	return std::chrono::duration_cast<std::chrono::seconds>(
	    std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

kern_clock time_second{wall_seconds()};
thread_local int64_t kern_thread_clock = 0;
std::atomic<int> kern_thread_clocks{0};

namespace kern::detail {

namespace {

std::mutex ticker_mtx;
std::condition_variable ticker_cv;
std::thread *ticker = nullptr;
pid_t ticker_pid = 0;
bool ticker_quit = false;
std::atomic<bool> time_frozen{false};

// Keeps time_second within a few milliseconds of the wall clock.
void ticker_main()
{
	std::unique_lock<std::mutex> g(ticker_mtx);
	while (!ticker_quit) {
		if (!time_frozen.load())
			time_second.store(wall_seconds(), std::memory_order_relaxed);
		ticker_cv.wait_for(g, std::chrono::milliseconds(10));
	}
}

void ticker_atexit()
{
	ticker_stop();
}

}  // namespace

void ticker_start()
{
	std::lock_guard<std::mutex> g(ticker_mtx);
	if (ticker != nullptr && ticker_pid == getpid())
		return;
	if (ticker == nullptr) {
		static bool registered = false;
		if (!registered) {
			registered = true;
			std::atexit(ticker_atexit);
		}
	} else {
		// A forked child inherits the record but not the thread.
		ticker->detach();
		delete ticker;
	}
	ticker_quit = false;
	ticker_pid = getpid();
	ticker = new std::thread(ticker_main);
}

void ticker_stop()
{
	std::thread *t;
	{
		std::lock_guard<std::mutex> g(ticker_mtx);
		t = ticker;
		ticker = nullptr;
		ticker_quit = true;
		if (t != nullptr && ticker_pid != getpid()) {
			t->detach();
			delete t;
			return;
		}
	}
	ticker_cv.notify_all();
	if (t != nullptr) {
		t->join();
		delete t;
	}
}

}  // namespace kern::detail

namespace kern {

// Under the ticker's mutex, so that a tick already past its frozen test
// cannot overwrite the frozen time.
void time_freeze(int64_t t)
{
	std::lock_guard<std::mutex> g(detail::ticker_mtx);
	detail::time_frozen.store(true);
	time_second.store(t);
}

void time_thaw()
{
	std::lock_guard<std::mutex> g(detail::ticker_mtx);
	detail::time_frozen.store(false);
	time_second.store(wall_seconds());
}

// ---- console -----------------------------------------------------------------

namespace {

constexpr size_t CONSOLE_KEEP = 100000;   // lines kept for console_take

std::mutex console_mtx;
auto &console_lines = *new std::deque<std::string>;
auto &console_sink = *new std::function<void(const std::string &)>([](const std::string &line) {
	std::fwrite(line.data(), 1, line.size(), stderr);
});
// The start of a line printed in pieces: trivially destructible, since a
// thread_local with a destructor costs an allocation at its first use,
// and glibc ends the process when that one fails.
constexpr size_t PARTIAL_MAX = 1024;
struct partial_line {
	char text[PARTIAL_MAX];
	size_t len;
};
thread_local partial_line console_partial;

void partial_append(const std::string &text, size_t from, size_t n)
{
	n = std::min(n, PARTIAL_MAX - console_partial.len);
	std::memcpy(console_partial.text + console_partial.len, text.data() + from, n);
	console_partial.len += n;
}

void console_emit(std::string line)
{
	std::lock_guard<std::mutex> g(console_mtx);
	if (console_sink)
		console_sink(line);
	if (console_lines.size() >= CONSOLE_KEEP)
		console_lines.pop_front();
	try {
		console_lines.push_back(std::move(line));
	} catch (const std::bad_alloc &) {
		// Written out already; only console_take misses it.
	}
}

std::atomic<long> console_lost{0};      // lines dropped for want of memory
std::atomic<long> console_told{0};      // of them, those already reported

// A line saying how many lines were dropped since the last such line.
void console_report_lost()
{
	long lost = console_lost.load(std::memory_order_relaxed);
	long told = console_told.load(std::memory_order_relaxed);
	if (lost == told || !console_told.compare_exchange_strong(told, lost))
		return;
	char buf[96];
	int n = std::snprintf(buf, sizeof buf, "kern: %ld console lines dropped: no memory for them\n",
	    lost - told);
	try {
		console_emit(std::string(buf, static_cast<size_t>(n)));
	} catch (const std::bad_alloc &) {
		console_told.fetch_sub(lost - told);
	}
}

int printf_text(const char *fmt, va_list ap)
{
	char buf[512];
	va_list ap2;
	va_copy(ap2, ap);
	int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
	if (n < 0) {
		va_end(ap2);
		return n;
	}
	std::string text;
	if (static_cast<size_t>(n) < sizeof buf) {
		text.assign(buf, static_cast<size_t>(n));
	} else {
		text.resize(static_cast<size_t>(n) + 1);
		std::vsnprintf(text.data(), text.size(), fmt, ap2);
		text.resize(static_cast<size_t>(n));
	}
	va_end(ap2);
	// Only whole lines leave the thread, so that lines never interleave.
	size_t start = 0;
	for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
		std::string line;
		if (console_partial.len > 0) {
			line.assign(console_partial.text, console_partial.len);
			console_partial.len = 0;
			line.append(text, start, nl + 1 - start);
		} else {
			line.assign(text, start, nl + 1 - start);
		}
		console_report_lost();
		console_emit(std::move(line));
	}
	partial_append(text, start, text.size() - start);
	return n;
}

}  // namespace

// Never throws: any thread may print, and most catch nothing. A line that
// finds no memory is dropped and counted.
int printf(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int n;
	try {
		n = printf_text(fmt, ap);
	} catch (const std::exception &) {
		console_partial.len = 0;
		console_lost.fetch_add(1, std::memory_order_relaxed);
		n = -1;
	}
	va_end(ap);
	return n;
}

long console_dropped()
{
	return console_lost.load(std::memory_order_relaxed);
}

void console_set_sink(std::function<void(const std::string &line)> sink)
{
	std::lock_guard<std::mutex> g(console_mtx);
	console_sink = std::move(sink);
}

std::vector<std::string> console_take()
{
	std::lock_guard<std::mutex> g(console_mtx);
	std::vector<std::string> out(console_lines.begin(), console_lines.end());
	console_lines.clear();
	return out;
}

}  // namespace kern
