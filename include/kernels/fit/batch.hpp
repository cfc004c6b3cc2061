// The samples of one call, fitted on threads that the call starts and joins.
//
// The caller's thread fits samples too, in slices of time (`work`), so that
// between slices it can do what only it may (take the interpreter back to
// look for a signal); `stop` tells every thread to take no further sample,
// and `join` waits for them. A thread that cannot be started only leaves more
// samples to the others. No Python object is touched.
#pragma once

#include "fits.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace kernels::fit {

struct Sample {
    const double *data;
    std::size_t size;
};

class Batch {
public:
    Batch(const std::vector<Sample> &samples, const Rules &rules, std::vector<SampleFits> &out)
        : samples_(samples), rules_(rules), out_(out) {}
    Batch(const Batch &) = delete;
    Batch &operator=(const Batch &) = delete;
    ~Batch() { join(); }

    // Starts up to `extra` threads beside the caller's.
    void start(std::size_t extra) {
        extra = std::min(extra, samples_.size() > 0 ? samples_.size() - 1 : 0);
        try {
            workers_.reserve(extra);
        } catch (...) {
            return;
        }
        for (std::size_t i = 0; i < extra; ++i) {
            running_.fetch_add(1);
            try {
                workers_.emplace_back([this] { run(); });
            } catch (...) {  // fewer threads, the same results
                running_.fetch_sub(1);
                return;
            }
        }
    }

    // Fits samples on the caller's thread until `slice` has passed or none is
    // left to take; then waits for the other threads, at most until `slice`
    // has passed. Whether every sample is done.
    bool work(std::chrono::milliseconds slice) {
        const auto until = std::chrono::steady_clock::now() + slice;
        Workspace ws;
        while (!stop_.load() && std::chrono::steady_clock::now() < until)
            if (!take(ws)) break;
        std::unique_lock<std::mutex> g(lock_);
        done_signal_.wait_until(g, until, [this] { return finished_locked(); });
        return finished_locked();
    }

    void stop() { stop_.store(true); }
    bool failed() const { return failed_.load(); }

    void join() {
        for (auto &t : workers_)
            if (t.joinable()) t.join();
    }

private:
    bool finished_locked() const {
        return stop_.load() ? running_.load() == 0 : done_.load() == samples_.size();
    }

    // Fits the next sample; false when none is left.
    bool take(Workspace &ws) {
        const std::size_t i = next_.fetch_add(1);
        if (i >= samples_.size()) return false;
        try {
            fit_sample(samples_[i].data, samples_[i].size, rules_, ws, out_[i]);
        } catch (...) {  // out of memory: the call fails as a whole
            failed_.store(true);
            stop_.store(true);
        }
        if (done_.fetch_add(1) + 1 == samples_.size()) notify();
        return true;
    }

    void run() {
        Workspace ws;
        while (!stop_.load() && take(ws)) {
        }
        running_.fetch_sub(1);
        notify();
    }

    void notify() {
        std::lock_guard<std::mutex> g(lock_);
        done_signal_.notify_all();
    }

    const std::vector<Sample> &samples_;
    const Rules &rules_;
    std::vector<SampleFits> &out_;
    std::vector<std::thread> workers_;
    std::atomic<std::size_t> next_{0}, done_{0}, running_{0};
    std::atomic<bool> stop_{false}, failed_{false};
    std::mutex lock_;
    std::condition_variable done_signal_;
};

}  // namespace kernels::fit
