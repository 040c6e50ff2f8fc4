// The companion app's Documents folder on the phone: names to device paths,
// the four AFC file steps (read, atomic write, listing with contents,
// remove), opening the app's container over USB or through the tunnel, and
// the USB app-files worker that serves the controller's commands.
//
// A worker keeps one Documents connection between commands while they name
// the same app and succeed; any failure (but a read refused on the size the
// phone states), and any request given up on its time limit, drops the
// connection, so a late reply can never be taken for the answer to a later
// request, and an app removed meanwhile is heard by the next vend.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "handlet/afc/client.hpp"
#include "handlet/tcpip/tunnel_adapter.hpp"
#include "handlet/usbmuxd/provider.hpp"
#include "handlet/xpc/rsd.hpp"
#include "veltrani/core/session_worker.hpp"

namespace veltrani::core {

// The paths of one write below Documents.
struct AppDocumentsPaths {
    std::string path;                     // the final path
    std::optional<std::string> make_dir;  // the folder to create first; none for Documents itself
    std::string temp_path;                // "." + file + ".tmp" beside the final path
    bool operator==(const AppDocumentsPaths&) const = default;
};

AppDocumentsPaths app_documents_path(std::string_view name);

// A name from the agent or from a listing is used only when it stays below
// Documents: not empty, no NUL, no leading "/", no ".." component.
bool is_plain_relative_name(std::string_view name);

// An open Documents connection: the AFC session and whether a request on it
// was given up (its reply may still come), after which it must not be used.
struct AfcConnection {
    handlet::AfcClient client;
    bool abandoned = false;
};

// The connection one worker keeps between commands.
struct AppDocumentsSlot {
    std::optional<std::string> bundle_id;
    std::optional<AfcConnection> connection;

    void clear() {
        connection.reset();
        bundle_id.reset();
    }
};

struct AppFileLimits {
    std::chrono::milliseconds read{20000};     // one whole file
    std::chrono::milliseconds write{20000};    // the data of one write
    std::chrono::milliseconds close{3000};     // closing after a read or a write
    std::chrono::milliseconds listing{24000};  // a whole listing, from its first entry
    std::chrono::milliseconds request{20000};  // FileOpen, ReadDir, MakeDir, RemovePath, RenamePath
    std::chrono::milliseconds open{20000};     // opening the app's Documents
    std::chrono::milliseconds lookup{5000};    // finding the device in usbmux
};

// --- the AFC steps (the connection is the caller's and used by the step alone) ---

// A file the phone states to be larger than `max_bytes` is refused before
// any of it is read (is_app_file_too_large).
asio::awaitable<CtlResult<std::vector<std::uint8_t>>> afc_read_app_file(AfcConnection& connection,
                                                                        std::string name,
                                                                        AppFileLimits limits = {},
                                                                        std::uint64_t max_bytes = kAppFileMaxBytes);
// The file's size and modification time, from one GetFileInfo.
asio::awaitable<CtlResult<AppFileStamp>> afc_app_file_stamp(AfcConnection& connection, std::string name,
                                                            AppFileLimits limits = {});
asio::awaitable<CtlResult<void>> afc_write_app_file(AfcConnection& connection, std::string name,
                                                    std::vector<std::uint8_t> data, AppFileLimits limits = {});
// Never fails: a folder that cannot be listed is empty, an entry that cannot
// be read is left out, and names beginning with "." are skipped.
asio::awaitable<std::vector<AppFileEntry>> afc_read_app_dir(AfcConnection& connection, std::string folder,
                                                            AppFileLimits limits = {});
asio::awaitable<CtlResult<void>> afc_remove_app_file(AfcConnection& connection, std::string name,
                                                     AppFileLimits limits = {});

// --- opening the app's Documents (LocationServiceUnavailable on failure, slot emptied) ---

// Over usbmux and lockdown: session, "com.apple.mobile.house_arrest", TLS
// when the service asks for it, VendDocuments.
asio::awaitable<CtlResult<AfcConnection*>> open_app_documents_lockdown(AppDocumentsSlot& slot,
                                                                       const handlet::DeviceProvider& provider,
                                                                       std::string bundle_id,
                                                                       AppFileLimits limits = {});
// Through the tunnel: the service listed by service discovery, check-in,
// VendDocuments.
asio::awaitable<CtlResult<AfcConnection*>> open_app_documents_rsd(AppDocumentsSlot& slot,
                                                                  handlet::TunnelAdapter& tunnel,
                                                                  const handlet::RsdHandshake& services,
                                                                  std::string bundle_id, AppFileLimits limits = {});

// Whether an answer to an app-file command is the app's own (an AFC status
// such as "Object not found", a file over its bound, a refused VendDocuments,
// no app-container service) rather than a failure of the road to the phone;
// such an answer leaves the device session standing. Decided by the cause
// the worker set on the error, never by its wording.
bool is_app_level_error(const ControllerError& error);
// A read refused because the phone states the file larger than its bound.
bool is_app_file_too_large(const ControllerError& error);
// The phone answered that the companion app is not there: the app-container
// service does not know the bundle id (ApplicationLookupFailed), refuses the
// service (InvalidService), or is not offered at all.
bool is_app_missing(const ControllerError& error);

// Serves one app-file command on a worker: opens (or reuses) the slot's
// connection with `open`, runs the step, empties the slot after a failure
// (but a read refused on its size) or an abandoned request, and answers the
// command's reply slot.
using AppDocumentsOpener = std::function<asio::awaitable<CtlResult<AfcConnection*>>(AppDocumentsSlot&, std::string)>;
asio::awaitable<void> serve_app_file_command(AppFilesWorkerCommand command, AppDocumentsSlot& slot,
                                             AppDocumentsOpener open, AppFileLimits limits);

// The USB app-files worker: finds the device in usbmux once (on failure it
// ends without answering, so every waiter sees "no device connected"), then
// serves the commands one at a time until the channel is closed and empty.
// Two workers of one device never carry out commands at the same time: a
// worker that replaced one still busy waits for it.
asio::awaitable<void> app_files_worker_loop(std::string udid, async::Receiver<AppFilesWorkerCommand> commands,
                                            AppFileLimits limits = {});

AppFilesTask app_files_worker_task(AppFileLimits limits = {});

}  // namespace veltrani::core
