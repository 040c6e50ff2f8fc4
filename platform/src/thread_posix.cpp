/*
 * Starts detached threads with a chosen stack size and names the current thread. The body is moved
 * to the heap and handed over as a raw pointer, which the new thread takes back into a unique_ptr
 * and frees when it ends. Nobody can join such a thread, so a failure inside it is only logged.
 */
#ifndef _WIN32
#include "veltrani/platform/thread.hpp"

#include <pthread.h>

#include <cstring>
#include <memory>

#include "veltrani/log.hpp"

namespace veltrani::platform {

namespace {

// Exceptions are stopped here because one that left a thread's entry function would end the whole
// process.
void* thread_entry(void* arg) {
    std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
    // An invariant that failed ends this thread only, and says so.
    try {
        (*body)();
    } catch (const std::exception& e) {
        log::error("veltrani_platform::thread", "thread ended by an unexpected failure", {{"error", e.what()}});
    } catch (...) {
        log::error("veltrani_platform::thread", "thread ended by an unexpected failure",
                   {{"error", "unknown exception"}});
    }
    return nullptr;
}

// The pthread functions return their error code instead of setting errno, so it is passed in.
ThreadError thread_error(ThreadErrorKind kind, int rc) { return ThreadError{kind, rc, std::strerror(rc)}; }

}  // namespace

Result<void, ThreadError> spawn_detached_thread(std::function<void()> body, std::size_t stack_size) {
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr); rc != 0) return err(thread_error(ThreadErrorKind::Attributes, rc));
    // Destroys the attributes on each return path after a successful init.
    struct AttrGuard {
        pthread_attr_t* a;
        ~AttrGuard() { pthread_attr_destroy(a); }
    } guard{&attr};
    // A size below the system's minimum is refused here and reported as an attribute error.
    if (int rc = pthread_attr_setstacksize(&attr, stack_size); rc != 0)
        return err(thread_error(ThreadErrorKind::Attributes, rc));
    if (int rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED); rc != 0)
        return err(thread_error(ThreadErrorKind::Attributes, rc));
    auto boxed = std::make_unique<std::function<void()>>(std::move(body));
    pthread_t thread;
    if (int rc = pthread_create(&thread, &attr, &thread_entry, boxed.get()); rc != 0)
        return err(thread_error(ThreadErrorKind::Start, rc));
    // Released only once the thread has started; on failure the unique_ptr frees the body. The
    // thread may already have deleted it by now, which is harmless because release does not touch
    // the object.
    static_cast<void>(boxed.release());  // owned by the thread now
    return {};
}

void set_current_thread_name(std::string_view name) {
    // Linux allows 16 bytes with the terminating nul and refuses longer names, so
    // "connection-reader" becomes "connection-read".
    std::string cut(name.substr(0, 15));
    (void)pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace veltrani::platform

#endif  // !_WIN32
