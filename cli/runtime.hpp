#pragma once
// The asynchronous runtime of tavik-cli: a small pool of worker threads (one per processor core, at most
// kMaxDefaultWorkers), running one io_context for the tasks commands spawn, and a second io_context that
// the main thread drives while a command's own code runs (block_on in commands.hpp).

#include "base/error.hpp"

#include <cstddef>
#include <memory>

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace tavik_cli {

class Runtime {
public:
    // The most workers a default pool gets. Each packet through the tunnel hops between tasks, and every hop
    // to a parked task wakes an idle worker; with a worker per core most of the process's time went into
    // those wakes, and three workers carried more traffic both ways than six or more did.
    static constexpr std::size_t kMaxDefaultWorkers = 3;

    // Starts `threads` workers (0: one per processor core available to the process, at most
    // kMaxDefaultWorkers). Fails with the system's error text when a thread or an event queue cannot be
    // created; nothing is left running.
    static tavik_base::Result<std::unique_ptr<Runtime>> build(std::size_t threads = 0);

    // Stops both contexts and joins the workers; tasks still pending are destroyed.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Where spawned tasks, sockets and timers live; run by the worker threads.
    boost::asio::io_context& io();
    // Run by the main thread inside block_on; a command's own coroutine runs here.
    boost::asio::io_context& main_context();
    std::size_t worker_count() const;

    struct Impl;

private:
    explicit Runtime(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace tavik_cli
