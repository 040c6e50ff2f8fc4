/*
 * Runs blocking jobs on a thread pool that has at least one thread, and offers one process-wide
 * pool built on first use.
 */
#include "veltrani/async/blocking.hpp"

#include <thread>

namespace veltrani::async {

BlockingPool::BlockingPool(std::size_t threads) : pool_(threads == 0 ? 1 : threads) {}

BlockingPool::~BlockingPool() { pool_.join(); }

void BlockingPool::join() { pool_.join(); }

BlockingPool& default_blocking_pool() {
    // hardware_concurrency may return 0 when the count is unknown; the floor of 4 covers that too.
    static BlockingPool pool([] {
        unsigned n = std::thread::hardware_concurrency();
        return n < 4 ? std::size_t{4} : std::size_t{n};
    }());
    return pool;
}

}  // namespace veltrani::async
