// The companion app's Documents on the phone: names to paths, and the four
// file operations through the controller against the fake phone's
// app-container service and its in-memory tree, over usbmux and lockdown
// (the USB app-files worker) and through the device tunnel (the location
// worker's session).
#include <gtest/gtest.h>

#include <thread>

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "handlet/tcpip/tunnel_adapter.hpp"
#include "handlet/tunnel/cdtunnel.hpp"
#include "veltrani/core/app_files.hpp"
#include "veltrani/core/device_controller.hpp"
#include "veltrani/core/device_session.hpp"
#include "veltrani/core/usb_steps.hpp"
#include "veltrani/json/json.hpp"
#include "veltrani/testing/fake_phone.hpp"
#include "veltrani/testing/run.hpp"

using namespace veltrani;
using namespace veltrani::core;
using namespace std::chrono_literals;
namespace vt = veltrani::testing;

namespace {

constexpr const char* kAppUdid = "00008120-000A99887766";
constexpr const char* kBundle = "com.veltrani.gps.companion";

std::string quoted_app(const std::string& s) { return json::quote(s); }

std::vector<std::uint8_t> app_bytes(std::string_view text) { return {text.begin(), text.end()}; }
std::string app_text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

TEST(AppDocumentsPath, NamesBecomeTheWritesPaths) {
    struct Case {
        const char* name;
        AppDocumentsPaths want;
    } cases[] = {
        {"desired.json", {"Documents/desired.json", std::nullopt, "Documents/.desired.json.tmp"}},
        {"controllers/ID.json",
         {"Documents/controllers/ID.json", "Documents/controllers", "Documents/controllers/.ID.json.tmp"}},
        {"a/b/c.json", {"Documents/a/b/c.json", "Documents/a/b", "Documents/a/b/.c.json.tmp"}},
        {"controllers/", {"Documents/controllers/", "Documents/controllers", "Documents/controllers/..tmp"}},
    };
    for (const auto& c : cases) EXPECT_EQ(app_documents_path(c.name), c.want) << c.name;
}

TEST(AppDocumentsPath, OnlyPlainRelativeNamesAreTaken) {
    for (const char* good : {"desired.json", "controllers/ID.json", "a/b/c.json", ".hidden", "x..y", "controllers"})
        EXPECT_TRUE(is_plain_relative_name(good)) << good;
    const std::string with_nul("a\0b", 3);
    for (const std::string& bad : {std::string(), std::string("/etc/passwd"), std::string(".."),
                                  std::string("../Library/x"), std::string("controllers/../../x"),
                                  std::string("a/.."), with_nul})
        EXPECT_FALSE(is_plain_relative_name(bad)) << bad;
}

TEST(AppFileErrors, OnlyTheAppsOwnAnswersLeaveTheSessionStanding) {
    EXPECT_TRUE(is_app_level_error(
        ControllerError::io("afc error: Object not found").with_cause(veltrani::state::ErrorCause::AppFileStatus)));
    EXPECT_TRUE(is_app_level_error(ControllerError::io("file too large: Documents/route.json holds 9 bytes")
                                       .with_cause(veltrani::state::ErrorCause::AppFileTooLarge)));
    // Nor does an AFC status's wording without the cause its request set.
    EXPECT_FALSE(is_app_level_error(ControllerError::io("afc error: Object not found")));
    EXPECT_TRUE(is_app_level_error(ControllerError::location_service_unavailable(
        "companion app documents: unknown error `ApplicationLookupFailed` returned from device")
                                       .with_cause(veltrani::state::ErrorCause::AppMissing)));
    // The wording alone proves nothing: only the cause the opening found.
    EXPECT_FALSE(is_app_level_error(ControllerError::location_service_unavailable(
        "companion app documents: unknown error `ApplicationLookupFailed` returned from device")));
    EXPECT_FALSE(is_app_level_error(ControllerError::location_service_unavailable("device socket io failed")));
    EXPECT_FALSE(is_app_level_error(ControllerError::io("device socket io failed")));
    EXPECT_FALSE(is_app_level_error(ControllerError::timeout()));
    EXPECT_FALSE(is_app_level_error(ControllerError::location_service_unavailable("afc error: Object not found")));
}

// ---------------------------------------------------------------- the phone

struct AppPhone {
    std::string documents = "{}";  // name -> text, below Documents
    std::string extra;             // more members of the "app" object
    bool ssl = true;               // the service asks for TLS
    std::string device_extra{};    // more members of the device object
    bool house_arrest = true;      // lockdown offers the app-container service
};
AppPhone app_phone(std::string documents, std::string extra = {}, bool ssl = true) {
    return AppPhone{std::move(documents), std::move(extra), ssl};
}

class AppFilesRoad : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!vt::in_private_network_namespace()) return;
        certs_ = new vt::TempDir();
        fixture_ = vt::make_pairing_fixture(certs_->path(), kAppUdid);
    }
    static void TearDownTestSuite() {
        delete certs_;
        certs_ = nullptr;
    }

    void start(const AppPhone& p = {}) {
        dump_ = dir_.path() / "documents.json";
        const std::string app = R"({"documents": )" + p.documents + R"(, "dump": )" + quoted_app(dump_.string()) +
                                p.extra + "}";
        const std::string config = R"({"port": 27015, "devices": [{"udid": )" + quoted_app(kAppUdid) +
            R"(, "device_id": 9, "values": {"": {"ProductVersion": "17.2.1", "UniqueDeviceID": )" +
            quoted_app(kAppUdid) + R"(}}, "tls": {"cert": )" + quoted_app(fixture_.device_cert.string()) +
            R"(, "key": )" + quoted_app(fixture_.device_key.string()) + R"(, "client_ca": )" +
            quoted_app(fixture_.root_cert.string()) + R"(},
            "services": {"49300": {"name": )" +
            (p.house_arrest ? std::string(R"("com.apple.mobile.house_arrest")") : std::string(R"("other")")) +
            R"(, "kind": "house_arrest", "ssl": )" + (p.ssl ? "true" : "false") + R"(}}, "app": )" + app +
            p.device_extra + R"(}],
            "pair_records": {)" + quoted_app(kAppUdid) + ": " + quoted_app(fixture_.pair_record.string()) + "}}";
        phone_.emplace(config);
    }

    std::shared_ptr<DeviceController> controller(AppFileLimits limits = {}) {
        ControllerTasks tasks = ControllerTasks::real();
        tasks.app_files = app_files_worker_task(limits);
        return std::make_shared<DeviceController>(kAppUdid, std::move(tasks));
    }

    // The fake phone's events of one kind ("afc", "house_arrest"), in order.
    std::vector<json::Value> events(const std::string& kind) const {
        std::vector<json::Value> out;
        for (auto& line : phone_->events()) {
            auto v = json::parse(line);
            if (!v) continue;
            const json::Value* event = v->find("event");
            if (event && event->as_string() && *event->as_string() == kind) out.push_back(std::move(*v));
        }
        return out;
    }
    static std::string field(const json::Value& v, const char* key) {
        const json::Value* f = v.find(key);
        if (!f) return {};
        if (f->as_string()) return *f->as_string();
        return json::to_json(*f);
    }
    // "op path" of every AFC request, in order.
    std::vector<std::string> afc_ops() const {
        std::vector<std::string> out;
        for (auto& e : events("afc")) {
            std::string line = field(e, "packet_num") + " " + field(e, "op");
            if (!field(e, "path").empty()) line += " " + field(e, "path");
            if (!field(e, "mode").empty()) line += " mode " + field(e, "mode");
            out.push_back(line);
        }
        return out;
    }
    // How many times usbmux was asked for its device list: once per worker.
    std::size_t device_lookups() const {
        std::size_t n = 0;
        for (auto& e : events("usbmux")) {
            const json::Value* request = e.find("request");
            n += request && field(*request, "MessageType") == "ListDevices";
        }
        return n;
    }
    // A file of the phone's tree, or none.
    std::optional<std::string> on_phone(const std::string& path) const {
        auto v = json::parse(vt::read_file(dump_));
        if (!v) return std::nullopt;
        const json::Value* files = v->find("files");
        const json::Value* f = files ? files->find(path) : nullptr;
        if (!f || !f->as_string()) return std::nullopt;
        return *f->as_string();
    }

    static inline vt::TempDir* certs_ = nullptr;
    static inline vt::PairingFixture fixture_;
    vt::TempDir dir_;
    std::filesystem::path dump_;
    std::optional<vt::FakePhone> phone_;
};

TEST_F(AppFilesRoad, AtomicWriteThenReadShareOneConnectionAndItsNumbering) {
    VELTRANI_REQUIRE_PRIVATE_NAMESPACE();
    start(app_phone(R"({"controllers/OLD.json": "old"})"));
    auto ctl = controller();

    auto written = vt::run(ctl->write_app_file(kBundle, "controllers/ID.json", app_bytes(R"({"id":"ID"})")));
    ASSERT_TRUE(written) << written.error().to_string();
    auto read = vt::run(ctl->read_app_file(kBundle, "controllers/ID.json"));
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(app_text(*read), R"({"id":"ID"})");

    EXPECT_EQ(on_phone("Documents/controllers/ID.json"), R"({"id":"ID"})");
    EXPECT_EQ(on_phone("Documents/controllers/.ID.json.tmp"), std::nullopt);
    const std::vector<std::string> want = {
        // The folder exists already: its error does not stop the write.
        "0 MakeDir Documents/controllers",
        "1 FileOpen Documents/controllers/.ID.json.tmp mode 3",
        "2 Write",
        "3 FileClose",
        "4 RenamePath",
        // The read continues on the same connection.
        "5 FileOpen Documents/controllers/ID.json mode 1",
        "6 FileTell",
        "7 GetFileInfo Documents/controllers/ID.json",
        "8 Read",
        "9 FileClose",
    };
    EXPECT_EQ(afc_ops(), want);
    const auto rename = events("afc")[4];
    const std::string from = "Documents/controllers/.ID.json.tmp", to = "Documents/controllers/ID.json";
    std::string hex;
    for (unsigned char ch : from + std::string(1, '\0') + to + std::string(1, '\0'))
        hex += fmt::format("{:02x}", ch);
    EXPECT_EQ(field(rename, "header_payload"), hex);

    const auto vends = events("house_arrest");
    ASSERT_EQ(vends.size(), 1u);
    EXPECT_EQ(field(vends[0], "keys"), R"(["Command","Identifier"])");
    EXPECT_EQ(field(vends[0], "route"), "lockdown");
}

TEST_F(AppFilesRoad, WritesOfTheTopFolderAndEmptyDataAndAPlainService) {
    VELTRANI_REQUIRE_PRIVATE_NAMESPACE();
    start(app_phone(R"({"desired.json": "stale"})", "", false));
    auto ctl = controller();
    ASSERT_TRUE(vt::run(ctl->write_app_file(kBundle, "desired.json", {})));
    EXPECT_EQ(on_phone("Documents/desired.json"), "");
    // No folder request, and no data request for no data.
    const std::vector<std::string> want = {"0 FileOpen Documents/.desired.json.tmp mode 3", "1 FileClose",
                                           "2 RenamePath"};
    EXPECT_EQ(afc_ops(), want);

    // 2.5 MiB travel in three chunks, each answered before the next.
    std::vector<std::uint8_t> big(2621440, 'x');
    ASSERT_TRUE(vt::run(ctl->write_app_file(kBundle, "desired.json", big)));
    std::vector<std::string> sizes;
    for (auto& e : events("afc"))
        if (field(e, "op") == "Write") sizes.push_back(field(e, "size"));
    EXPECT_EQ(sizes, (std::vector<std::string>{"1048576", "1048576", "524288"}));
    auto back = vt::run(ctl->read_app_file(kBundle, "desired.json"));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, big);
}

TEST_F(AppFilesRoad, MissingFilesAreObjectNotFoundAndTheNextCommandVendsAgain) {
    VELTRANI_REQUIRE_PRIVATE_NAMESPACE();
    start(app_phone(R"({"route.json": "r"})"));
    auto ctl = controller();
    const std::string not_found = "device I/O error: afc error: Object not found";

    auto read = vt::run(ctl->read_app_file(kBundle, "desired.json"));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().to_string(), not_found);
    EXPECT_TRUE(is_app_level_error(read.error()));
    auto removed = vt::run(ctl->remove_app_file(kBundle, "controllers/GONE.json"));
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().to_string(), not_found);
    EXPECT_EQ(events("house_arrest").size(), 2u);  // the failed read dropped its connection

    ASSERT_TRUE(vt::run(ctl->remove_app_file(kBundle, "route.json")));
    EXPECT_EQ(on_phone("Documents/route.json"), std::nullopt);
    EXPECT_EQ(events("house_arrest").size(), 3u);
}

TEST_F(AppFilesRoad, ListingSkipsDotNamesAndMissingFoldersAreEmpty) {
    VELTRANI_REQUIRE_PRIVATE_NAMESPACE();
    start(app_phone(R"({"controllers/.A.json.tmp": "partial", "controllers/B.json": "b", "controllers/C.json": "c"})"));
    auto ctl = controller();
    auto listed = vt::run(ctl->read_app_dir(kBundle, "controllers"));
    ASSERT_TRUE(listed) << listed.error().to_string();
    EXPECT_EQ(*listed, (std::vector<AppFileEntry>{{"B.json", app_bytes("b")}, {"C.json", app_bytes("c")}}));
    for (const auto& op : afc_ops()) EXPECT_EQ(op.find(".A.json.tmp"), std::string::npos) << op;

    auto missing = vt::run(ctl->read_app_dir(kBundle, "nothing-here"));
    ASSERT_TRUE(missing);
    EXPECT_TRUE(missing->empty());
}

// A file over its bound is refused on the size the phone states, before any
// Read goes out; the connection stays, and a listing leaves such a file out.
TEST_F(AppFilesRoad, FilesOverTheirBoundAreRefusedWithoutReadingThem) {
    VELTRANI_REQUIRE_PRIVATE_NAMESPACE();
    constexpr std::uint64_t kOver = kAppFileMaxBytes + 1;
    start(app_phone(R"({"controllers/A.json": "a", "small.json": "12345"})",
                    fmt::format(R"(, "large_documents": {{"route.json": {0}, "desired.json": {0},
                                   "controllers/B.json": {0}}})",
                                kOver)));
    auto ctl = controller();
    const auto reads_of = [&](const std::string& path) {
        int n = 0;
        for (auto& e : events("afc")) n += field(e, "op") == "Read" && field(e, "file") == path;
        return n;
    };

    struct Case {
        const char* name;
        std::uint64_t bound;
        std::optional<std::string> refusal;  // none: the read succeeds
    } cases[] = {
        {"route.json", kAppFileMaxBytes,
         fmt::format("device I/O error: file too large: Documents/route.json holds {} bytes; the limit is {}", kOver,
                     kAppFileMaxBytes)},
        {"desired.json", kAppFileMaxBytes,
         fmt::format("device I/O error: file too large: Documents/desired.json holds {} bytes; the limit is {}",
                     kOver, kAppFileMaxBytes)},
        {"small.json", 5, std::nullopt},
        {"small.json", 4, "device I/O error: file too large: Documents/small.json holds 5 bytes; the limit is 4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} within {}", c.name, c.bound));
        auto read = vt::run(ctl->read_app_file(kBundle, c.name, c.bound));
        if (!c.refusal) {
            ASSERT_TRUE(read) << read.error().to_string();
            EXPECT_EQ(app_text(*read), "12345");
            continue;
        }
        ASSERT_FALSE(read);
        EXPECT_TRUE(is_app_file_too_large(read.error()));
        EXPECT_EQ(read.error().to_string(), *c.refusal);
    }
    EXPECT_EQ(reads_of("Documents/route.json"), 0);
    EXPECT_EQ(reads_of("Documents/desired.json"), 0);

    auto listed = vt::run(ctl->read_app_dir(kBundle, "controllers"));
    ASSERT_TRUE(listed);
    EXPECT_EQ(*listed, (std::vector<AppFileEntry>{{"A.json", app_bytes("a")}}));
    EXPECT_EQ(reads_of("Documents/controllers/B.json"), 0);
    // Refusing a file is the app's matter: one connection served it all.
    EXPECT_EQ(events("house_arrest").size(), 1u);
}

// The stamp is one GetFileInfo: the file's size and modification time,
// which change when the file is rewritten.
TEST_F(AppFilesRoad, AFilesStampIsItsSizeAndTimeAndChangesWithIt) {
    VELTRANI_REQUIRE_PRIVATE_NAMESPACE();
    start(app_phone(R"({"route.json": "12345"})"));
    auto ctl = controller();
    auto first = vt::run(ctl->app_file_stamp(kBundle, "route.json"));
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_EQ(*first, (AppFileStamp{5, 1700000000000000000}));
    EXPECT_EQ(vt::run(ctl->app_file_stamp(kBundle, "route.json")).value(), *first);
    EXPECT_EQ(afc_ops().back(), "1 GetFileInfo Documents/route.json");

    ASSERT_TRUE(vt::run(ctl->write_app_file(kBundle, "route.json", app_bytes("54321"))));
    auto rewritten = vt::run(ctl->app_file_stamp(kBundle, "route.json"));
    ASSERT_TRUE(rewritten);
    EXPECT_EQ(rewritten->size, 5u);
    EXPECT_NE(rewritten->modified_unix_ns, first->modified_unix_ns);

    auto missing = vt::run(ctl->app_file_stamp(kBundle, "gone.json"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "device I/O error: afc error: Object not found");
    EXPECT_EQ(events("house_arrest").size(), 1u);
}

TEST_F(AppFilesRoad, ASlowListingStopsAtItsBudgetWithWhatItRead) {
    VELTRANI_REQUIRE_PRIVATE_NAMESPACE();
    start(app_phone(R"({"c/1.json": "1", "c/2.json": "2", "c/3.json": "3", "c/4.json": "4", "c/5.json": "5"})",
           R"(, "read_delay_ms": 150)"));
    AppFileLimits limits;
    limits.listing = 400ms;
    auto ctl = controller(limits);
    auto listed = vt::run(ctl->read_app_dir(kBundle, "c"));
    ASSERT_TRUE(listed);
    ASSERT_GE(listed->size(), 1u);
    EXPECT_LT(listed->size(), 5u);
    EXPECT_EQ((*listed)[0], (AppFileEntry{"1.json", app_bytes("1")}));
}

TEST_F(AppFilesRoad, BundleIdsAreComparedExactlyAndEachChangeReconnects) {
    VELTRANI_REQUIRE_PRIVATE_NAMESPACE();
    start(app_phone(R"({"desired.json": "d"})"));
    auto ctl = controller();
    for (const char* bundle : {"com.a.app", "com.a.app", "com.A.app", "com.a.app"})
        ASSERT_TRUE(vt::run(ctl->read_app_file(bundle, "desired.json"))) << bundle;
    std::vector<std::string> identifiers;
    for (auto& e : events("house_arrest")) {
        const json::Value* request = e.find("request");
        identifiers.push_back(request ? field(*request, "Identifier") : "");
    }
    // Letter case counts: every change of bundle opens a new connection.
    EXPECT_EQ(identifiers, (std::vector<std::string>{"com.a.app", "com.A.app", "com.a.app"}));
}

TEST_F(AppFilesRoad, AVendErrorIsLocationServiceUnavailable) {
    VELTRANI_REQUIRE_PRIVATE_NAMESPACE();
    start(app_phone("{}", R"(, "vend_error": "InstallationLookupFailed")"));
    auto ctl = controller();
    auto read = vt::run(ctl->read_app_file(kBundle, "desired.json"));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), ControllerErrorKind::LocationServiceUnavailable);
    EXPECT_EQ(read.error().text(), "companion app documents: unknown error `InstallationLookupFailed` returned from device");
}

// Only the phone's answer about the app means the app is missing: the vend's
// "no such app", or lockdown refusing the app-container service by name. A
// refusal of the session, or of the service for another reason (a phone
// locked since boot), keeps its own advice.
TEST_F(AppFilesRoad, OnlyTheAppsOwnAnswerMeansTheAppIsMissing) {
    VELTRANI_REQUIRE_PRIVATE_NAMESPACE();
    struct Case {
        const char* what;
        AppPhone phone;
        const char* refused_request;  // the lockdown request the phone refused, if any
        bool app_missing;
    };
    const auto with_device = [](std::string extra, bool house_arrest = true) {
        AppPhone p;
        p.device_extra = std::move(extra);
        p.house_arrest = house_arrest;
        return p;
    };
    const Case cases[] = {
        {"session refused", with_device(R"(, "errors": {"StartSession": {"Request": "StartSession", "Error": "EscrowLocked"}})"),
         "StartSession", false},
        {"service refused for another reason",
         with_device(R"(, "errors": {"StartService": {"Request": "StartService", "Error": "EscrowLocked"}})"),
         "StartService", false},
        {"no app-container service", with_device("", false), "StartService", true},
        {"app not installed", app_phone("{}", R"(, "vend_error": "ApplicationLookupFailed")"), nullptr, true},
        {"app not installed, said otherwise", app_phone("{}", R"(, "vend_error": "InstallationLookupFailed")"), nullptr,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        phone_.reset();
        start(c.phone);
        auto ctl = controller();
        auto read = vt::run(ctl->read_app_file(kBundle, "desired.json"));
        ASSERT_FALSE(read);
        EXPECT_EQ(is_app_missing(read.error()), c.app_missing) << read.error().to_string();
        EXPECT_EQ(read.error().cause() == veltrani::state::ErrorCause::AppMissing, c.app_missing);
        if (c.refused_request) {
            // The phone did refuse that request: the road, not the app, stopped us.
            bool seen = false;
            for (auto& e : events("lockdown")) {
                const json::Value* request = e.find("request");
                seen = seen || (request && field(*request, "Request") == c.refused_request);
            }
            EXPECT_TRUE(seen);
            if (!c.app_missing) {
                EXPECT_TRUE(events("house_arrest").empty());
            }
        }
    }
}

// Over the cable the app's own answers keep the worker: a missing file read
// again and again costs a lockdown session and a vend each time, but no new
// usbmux lookup.
TEST_F(AppFilesRoad, TheAppsOwnAnswersKeepTheWorker) {
    VELTRANI_REQUIRE_PRIVATE_NAMESPACE();
    start(app_phone(R"({"route.json": "r"})"));
    auto ctl = controller();
    for (int i = 0; i < 4; ++i) {
        auto read = vt::run(ctl->read_app_file(kBundle, "desired.json"));
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().to_string(), "device I/O error: afc error: Object not found");
    }
    ASSERT_TRUE(vt::run(ctl->read_app_file(kBundle, "route.json")));
    EXPECT_EQ(events("house_arrest").size(), 5u);
    EXPECT_EQ(device_lookups(), 1u);
}

// The app removed while the worker holds its connection: the phone keeps
// that connection open and answers "Object not found" on it, as for a file
// that is not there, and refuses a new vend. The next command vends again
// and so hears that the app is gone; the worker stays throughout.
TEST_F(AppFilesRoad, TheAppRemovedUnderAHeldConnectionIsHeardOnTheNextCommand) {
    VELTRANI_REQUIRE_PRIVATE_NAMESPACE();
    const auto removed = dir_.path() / "app-removed";
    start(app_phone(R"({"desired.json": "d"})",
                    R"(, "vend_error": "ApplicationLookupFailed", "removal_keeps_open": true, "vend_error_when": )" +
                        quoted_app(removed.string())));
    auto ctl = controller();
    ASSERT_TRUE(vt::run(ctl->read_app_file(kBundle, "desired.json")));

    vt::write_file(removed, "");
    auto on_old = vt::run(ctl->read_app_file(kBundle, "desired.json"));
    ASSERT_FALSE(on_old);
    EXPECT_EQ(on_old.error().to_string(), "device I/O error: afc error: Object not found");
    EXPECT_FALSE(is_app_missing(on_old.error()));
    ASSERT_TRUE(phone_->wait_for_event("\"app_removed\": true")) << "the read went elsewhere";
    for (int i = 0; i < 2; ++i) {
        auto next = vt::run(ctl->read_app_file(kBundle, "desired.json"));
        ASSERT_FALSE(next);
        EXPECT_TRUE(is_app_missing(next.error())) << next.error().to_string();
    }
    EXPECT_EQ(events("house_arrest").size(), 3u);
    EXPECT_EQ(device_lookups(), 1u);
}

TEST_F(AppFilesRoad, NamesThatLeaveDocumentsNeverReachThePhone) {
    VELTRANI_REQUIRE_PRIVATE_NAMESPACE();
    start();
    auto ctl = controller();
    EXPECT_EQ(vt::run(ctl->read_app_file(kBundle, "../Library/Preferences/x.plist")).error().kind(),
              ControllerErrorKind::Io);
    EXPECT_FALSE(vt::run(ctl->write_app_file(kBundle, "/etc/hosts", app_bytes("x"))));
    EXPECT_FALSE(vt::run(ctl->remove_app_file(kBundle, "controllers/../../x")));
    EXPECT_FALSE(vt::run(ctl->read_app_dir(kBundle, "..")));
    EXPECT_TRUE(events("house_arrest").empty());
}

TEST_F(AppFilesRoad, ARequestGivenUpDropsTheConnectionAndAReplacementWaitsForTheOldWorker) {
    VELTRANI_REQUIRE_PRIVATE_NAMESPACE();
    start(app_phone(R"({"desired.json": "d"})", R"(, "silent_ops": ["RemovePath"])"));
    AppFileLimits limits;
    limits.request = 800ms;
    auto ctl = controller(limits);

    // The worker's own limit ends a request the phone never answers.
    auto removed = vt::run(ctl->remove_app_file(kBundle, "desired.json"));
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().kind(), ControllerErrorKind::Timeout);
    ASSERT_TRUE(vt::run(ctl->read_app_file(kBundle, "desired.json")));
    EXPECT_EQ(events("house_arrest").size(), 2u);  // never on the connection given up

    // The controller gives up first: its worker is still waiting on the
    // phone, and the worker that replaces it waits for that one.
    ctl->limits.app_file = 100ms;
    EXPECT_EQ(vt::run(ctl->remove_app_file(kBundle, "desired.json")).error().kind(), ControllerErrorKind::Timeout);
    ctl->limits.app_file = 5000ms;
    const auto started = std::chrono::steady_clock::now();
    auto read = vt::run(ctl->read_app_file(kBundle, "desired.json"));
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_GE(std::chrono::steady_clock::now() - started, 500ms);
}

TEST_F(AppFilesRoad, AnUnlistedDeviceAnswersNoDevice) {
    VELTRANI_REQUIRE_PRIVATE_NAMESPACE();
    start();
    ControllerTasks tasks = ControllerTasks::real();
    auto ctl = std::make_shared<DeviceController>("00008120-0000DEADBEEF", std::move(tasks));
    auto read = vt::run(ctl->read_app_file(kBundle, "desired.json"));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), ControllerErrorKind::NoDevice);
}

// ---------------------------------------------------------------- the tunnel

// A controller with a Wi-Fi endpoint sends its file commands to the location
// worker, whose session serves them inside the tunnel it holds; here the
// tunnel itself is opened over the cable, which is all the session needs.
class AppFilesTunnel : public AppFilesRoad {
protected:
    void start_tunnel_phone(const std::string& app_json, bool app_service = true) {
        dump_ = dir_.path() / "documents.json";
        vt::TunnelPhoneOptions options;
        options.udid = kAppUdid;
        const std::string sep = app_json == "{}" ? "" : ", ";
        options.app_json =
            app_json.substr(0, app_json.size() - 1) + sep + R"("dump": )" + quoted_app(dump_.string()) + "}";
        std::string config = vt::tunnel_phone_config(fixture_, options);
        // A phone whose service list lacks the app-container service.
        const std::string tunnel = R"("tunnel": {)";
        if (!app_service && config.find(tunnel) != std::string::npos)
            config.replace(config.find(tunnel), tunnel.size(), tunnel + R"("house_arrest": false, )");
        phone_.emplace(config);
    }

    std::shared_ptr<DeviceController> wifi_controller(DeviceSessionSettings settings = {}) {
        settings.open_wifi_tunnel = [](WifiEndpoint) -> asio::awaitable<CtlResult<DeviceTunnel>> {
            auto provider = co_await usbmux_provider_for_udid(kAppUdid);
            if (!provider) co_return err(std::move(provider).error());
            auto tunnel = co_await handlet::start_cdtunnel(**provider);
            if (!tunnel) co_return err(ControllerError::tunnel_failed(handlet::format_device_error(tunnel.error())));
            const std::uint16_t rsd_port = tunnel->info.server_rsd_port;
            auto executor = co_await asio::this_coro::executor;
            auto adapter = handlet::start_tunnel_adapter(tunnel->info, std::move(tunnel->stream), executor);
            if (!adapter)
                co_return err(ControllerError::tunnel_failed(handlet::format_device_error(adapter.error())));
            co_return DeviceTunnel{std::move(*adapter), rsd_port};
        };
        ControllerTasks tasks = ControllerTasks::real();
        tasks.location_session = device_session_task(std::move(settings));
        auto c = std::make_shared<DeviceController>(kAppUdid, std::move(tasks));
        c->wifi_endpoint = WifiEndpoint{"rp-pairing.plist", asio::ip::make_address("fd00:5::1"), 49152};
        return c;
    }
};

TEST_F(AppFilesTunnel, FilesTravelInsideTheSessionAndTheAppsOwnErrorsKeepItsLocation) {
    if (const std::string why = vt::tunnel_road_unavailable(); !why.empty())
        GTEST_SKIP() << why << ": the fake phone needs its own namespace and a TUN device";
    start_tunnel_phone(R"({"documents": {"desired.json": "{}", "controllers/B.json": "b"}})");
    auto ctl = wifi_controller();
    ASSERT_TRUE(vt::run(ctl->set_location(48.8584, 2.2945)));

    auto missing = vt::run(ctl->read_app_file(kBundle, "route.json"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "device I/O error: afc error: Object not found");
    // "Object not found" is the app's answer: the session and its location
    // stay, and only the app-container connection is opened anew.
    EXPECT_TRUE(ctl->has_location_worker());

    ASSERT_TRUE(vt::run(ctl->write_app_file(kBundle, "controllers/A.json", app_bytes("a"))));
    auto listed = vt::run(ctl->read_app_dir(kBundle, "controllers"));
    ASSERT_TRUE(listed);
    EXPECT_EQ(*listed, (std::vector<AppFileEntry>{{"A.json", app_bytes("a")}, {"B.json", app_bytes("b")}}));
    ASSERT_TRUE(vt::run(ctl->set_location(48.8585, 2.2946)));

    EXPECT_EQ(events("tunnel_open").size(), 1u);
    const auto vends = events("house_arrest");
    ASSERT_EQ(vends.size(), 2u);  // once more after the failed read emptied the slot
    for (const auto& v : vends) EXPECT_EQ(field(v, "route"), "tunnel");
    EXPECT_EQ(events("house_arrest_checkin").size(), 2u);
    EXPECT_EQ(on_phone("Documents/controllers/A.json"), "a");
    // Nothing went over lockdown's own house_arrest service.
    for (auto& e : events("lockdown"))
        EXPECT_EQ(json::to_json(e).find("house_arrest"), std::string::npos) << json::to_json(e);
}

// Without the companion app (a refused vend) or without the app-container
// service, the session that holds the location stays: one tunnel carries
// every call.
TEST_F(AppFilesTunnel, WithoutTheAppTheTunnelAndItsLocationStay) {
    if (const std::string why = vt::tunnel_road_unavailable(); !why.empty())
        GTEST_SKIP() << why << ": the fake phone needs its own namespace and a TUN device";
    struct Case {
        const char* what;
        std::string app_json;
        bool service = true;
        std::string text;
    };
    const Case cases[] = {
        {"app not installed", R"({"vend_error": "ApplicationLookupFailed"})", true,
         "companion app documents: unknown error `ApplicationLookupFailed` returned from device"},
        {"no app-container service", "{}", false, "companion app documents: service not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        phone_.reset();
        start_tunnel_phone(c.app_json, c.service);
        auto ctl = wifi_controller();
        ASSERT_TRUE(vt::run(ctl->set_location(48.8584, 2.2945)));
        for (int i = 0; i < 3; ++i) {
            auto read = vt::run(ctl->read_app_file(kBundle, "desired.json"));
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().kind(), ControllerErrorKind::LocationServiceUnavailable);
            EXPECT_EQ(read.error().text(), c.text);
            EXPECT_TRUE(ctl->has_location_worker());
            ASSERT_TRUE(vt::run(ctl->set_location(48.8584 + i * 0.0001, 2.2945)));
        }
        EXPECT_EQ(events("tunnel_open").size(), 1u);
        ASSERT_TRUE(vt::run(ctl->clear_location()));
    }
}

// The app removed while the session holds its connection, over the tunnel:
// the read on that connection answers "Object not found", the next one vends
// again and hears that the app is gone, and all the while the tunnel and the
// location it holds stay.
TEST_F(AppFilesTunnel, TheAppRemovedUnderAHeldConnectionLeavesTheTunnelAndItsLocation) {
    if (const std::string why = vt::tunnel_road_unavailable(); !why.empty())
        GTEST_SKIP() << why << ": the fake phone needs its own namespace and a TUN device";
    const auto removed = dir_.path() / "app-removed";
    start_tunnel_phone(R"({"documents": {"desired.json": "d"}, "vend_error": "ApplicationLookupFailed",
                          "removal_keeps_open": true, "vend_error_when": )" +
                       quoted_app(removed.string()) + "}");
    auto ctl = wifi_controller();
    ASSERT_TRUE(vt::run(ctl->set_location(48.8584, 2.2945)));
    ASSERT_TRUE(vt::run(ctl->read_app_file(kBundle, "desired.json")));

    vt::write_file(removed, "");
    auto on_old = vt::run(ctl->read_app_file(kBundle, "desired.json"));
    ASSERT_FALSE(on_old);
    EXPECT_EQ(on_old.error().to_string(), "device I/O error: afc error: Object not found");
    ASSERT_TRUE(phone_->wait_for_event("\"app_removed\": true")) << "the read went elsewhere";
    EXPECT_TRUE(ctl->has_location_worker());
    auto next = vt::run(ctl->read_app_file(kBundle, "desired.json"));
    ASSERT_FALSE(next);
    EXPECT_TRUE(is_app_missing(next.error())) << next.error().to_string();
    EXPECT_TRUE(ctl->has_location_worker());

    ASSERT_TRUE(vt::run(ctl->set_location(48.8585, 2.2946)));
    ASSERT_TRUE(vt::run(ctl->clear_location()));
    EXPECT_EQ(events("tunnel_open").size(), 1u);
    EXPECT_EQ(events("house_arrest").size(), 2u);
}

// The device's facts stand for the phone only while it is heard from: a
// phone that went away reads as gone once the window has passed, instead of
// answering from what the session read before.
TEST_F(AppFilesTunnel, DeviceFactsNeedTheDeviceOnceItsWindowHasPassed) {
    if (const std::string why = vt::tunnel_road_unavailable(); !why.empty())
        GTEST_SKIP() << why << ": the fake phone needs its own namespace and a TUN device";
    start_tunnel_phone("{}");
    DeviceSessionSettings settings;
    settings.evidence_window = 300ms;
    settings.exchange_limit = 2000ms;
    auto ctl = wifi_controller(settings);
    auto first = vt::run(ctl->device_info());
    ASSERT_TRUE(first) << first.error().to_string();
    ASSERT_TRUE(vt::run(ctl->device_info()));
    EXPECT_EQ(events("tunnel_open").size(), 1u);

    phone_.reset();  // the phone goes
    std::this_thread::sleep_for(400ms);
    auto gone = vt::run(ctl->device_info());
    EXPECT_FALSE(gone);
}

}  // namespace
