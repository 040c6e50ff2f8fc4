// The set-up wizard's window, step runner drive and commands. The runner
// itself is the host library's; this file gives it the tray's clock, worker
// threads, page and Open at Login, and carries out the page's commands.
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

#include "ddi_extract/import.hpp"
#include "veltrani/host/open_at_login.hpp"
#include "veltrani/host/page_messages.hpp"
#include "veltrani/host/setup.hpp"
#include "veltrani/host/wizard_runner.hpp"
#include "veltrani/platform/atomic_write.hpp"
#include "veltrani/platform/child_process.hpp"
#include "veltrani/platform/process.hpp"
#include "veltrani/platform/thread.hpp"
#include "overloaded.hpp"
#include "veltrani/tray/tray_app.hpp"

namespace veltrani::tray {
namespace {

// The uninstall clean-up in the update handlers spells this name out again, so the two must change
// together.
constexpr const char* kOnboardingMarker = "onboarding-done";
// Scratch space for an extraction, removed when it ends; the image folder below is kept, since the
// agent is pointed at the result.
constexpr const char* kWorkFolder = "extract-tmp";
constexpr const char* kImageFolder = "developer-image";
constexpr const char* kInstallFailed =
    "Couldn't start the installer ({}). Open PowerShell and run: winget install --id Apple.AppleMobileDeviceSupport -e";

// The line is put together first and written in one call, so its prefix, text and line end go out
// together.
void write_diagnostic(std::string_view line) {
    std::string text(kDiagPrefix);
    text += line;
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stderr);
}

// Empty when there is no supervisor.
Path data_dir_of(const TrayApp& app) { return app.supervisor ? app.supervisor->data_dir() : Path(); }

// Starts a detached worker named `name`; the system's text when it cannot.
template <class F>
Result<void, std::string> start_worker(const char* name, F body) {
    // The name is captured as a bare pointer, so it must outlive the thread; the callers pass
    // string literals. The lambda is mutable so that the body can move out of what it captured.
    auto started = platform::spawn_detached_thread([name, body = std::move(body)]() mutable {
        platform::set_current_thread_name(name);
        body();
    });
    if (!started) return err(started.error().to_string());
    return {};
}

// Empty means the program's own path is unknown. Any state other than NotRegistered counts as
// registered.
std::optional<bool> open_at_login_registered(const TrayApp& app) {
    if (!app.exe_path) return std::nullopt;
    return host::is_open_at_login(*app.exe_path).kind != host::OpenAtLoginState::Kind::NotRegistered;
}

// An unknown state is shown as switched off.
void refresh_autostart(TrayApp& app) { app.wizard.run.autostart = open_at_login_registered(app).value_or(false); }

// Connects the host library's runner to this app. Objects are made on the stack for one call and
// hold a reference to the app, so the workers they start capture copies of the agent path, the
// proxy and the arguments, not this object. Slow calls to the agent happen on those workers, and
// their results return as posted events.
class TrayWizardHost final : public host::WizardHost {
public:
    explicit TrayWizardHost(TrayApp& app) : app_(app) {}

    // The steady clock keeps the runner's timing unaffected by changes to the system time.
    host::WizardInstant now() const override { return app_.clock->steady_now(); }

    // The return value says only whether the thread started; the report arrives later as
    // DoctorFinished. The sequence number travels with it unchanged, so the runner can match the
    // answer to its request.
    Result<void, std::string> start_doctor(std::uint64_t seq) override {
        return start_worker("doctor", [agent = app_.agent_path, proxy = app_.proxy, seq] {
            auto report = host::run_agent_doctor(agent);
            (void)proxy.post(DoctorFinished{std::move(report), seq});
        });
    }

    Result<void, std::string> start_step(host::WizardStage stage, std::string_view step, std::uint64_t seq) override {
        // This picks only the thread's name: a step other than bootstrap runs under the name
        // verify, while the step passed to the agent is unchanged.
        const char* name = step == "bootstrap" ? "bootstrap" : "verify";
        // The step is copied into a string because the view may no longer be valid once this call
        // has returned.
        return start_worker(name, [agent = app_.agent_path, proxy = app_.proxy, step = std::string(step), stage, seq] {
            auto failure = host::run_agent_setup_step(agent, step);
            // The agent call returns a failure text or nothing, and nothing means success; the
            // event carries that as a Result.
            Result<void, std::string> outcome;
            if (failure) outcome = err(std::move(*failure));
            (void)proxy.post(StepFinished{stage, std::move(outcome), seq});
        });
    }

    Result<void, std::string> start_probe(std::uint64_t seq) override {
        return start_worker("image-probe", [agent = app_.agent_path, proxy = app_.proxy, seq] {
            // A probe is the verify step with its failure text dropped: only whether it passed is
            // reported.
            const bool success = !host::run_agent_setup_step(agent, "verify");
            (void)proxy.post(ProbeFinished{success, seq});
        });
    }

    Result<void, std::string> start_set_ddi_dir(const std::filesystem::path& folder, std::string_view fallback,
                                                std::uint64_t seq) override {
        // Folder and fallback text are copied for the worker, which runs on after this call has
        // returned.
        return start_worker("set-ddi-dir", [agent = app_.agent_path, proxy = app_.proxy, folder,
                                            fallback = std::string(fallback), seq] {
            auto failure = host::run_agent_set_ddi_dir(agent, folder, fallback);
            (void)proxy.post(DdiDirSet{std::move(failure), seq});
        });
    }

    bool onboarding_done() const override { return is_onboarding_done(data_dir_of(app_)); }
    // The tray:: prefix is needed: inside the class the plain name finds this member, which hides
    // the free function.
    std::optional<bool> open_at_login_registered() const override { return tray::open_at_login_registered(app_); }
    void set_open_at_login(bool enabled) override { tray::set_open_at_login(app_, enabled); }

    void push_view(const std::string& document) override {
        // The document is placed in the script as it is, so it must be a valid JavaScript
        // expression. Without a window the view is dropped.
        if (app_.wizard.window) app_.wizard.window->evaluate_script("window.render(" + document + ")");
    }
    void diagnostic(std::string_view line) override { write_diagnostic(line); }

private:
    TrayApp& app_;
};

// Lets the user pick a file and extracts the image from it on a worker. The worker reports through
// ImportProgress and ImportFinished, and on_import_finished then hands the folder to the agent.
// Cancelling the file dialog changes nothing.
void start_import(TrayApp& app) {
    host::WizardRun& run = app.wizard.run;
    // import_progress doubles as the mark of a running import: it is set once the worker has
    // started and cleared when ImportFinished is handled.
    if (run.import_progress) return;  // one import at a time
    const std::vector<ui::FileFilter> filters{{"Xcode download or developer image", {"xip", "pkg", "dmg"}}};
    const auto chosen = app.platform->pick_file("Choose your Xcode download", filters);
    if (!chosen) return;
    const Path data = data_dir_of(app);
    auto started = start_worker("ddi-extract", [input = *chosen, work = data / kWorkFolder,
                                                output = data / kImageFolder, proxy = app.proxy] {
        auto progress = [&proxy](ddi_extract::ExtractStage stage) { (void)proxy.post(ImportProgress{stage}); };
        auto result = ddi_extract::extract_developer_image(input, work, output, progress);
        Result<Path, std::string> outcome = Path();
        if (result) {
            outcome = std::move(result).value();
        } else {
            outcome = err(ddi_extract::describe_extract_error(result.error()));
        }
        // The scratch folder is removed after success and failure alike, and before the result is
        // posted, so a new import cannot start while the old one is still deleting it. A failed
        // removal is ignored.
        std::error_code ec;
        std::filesystem::remove_all(work, ec);
        (void)proxy.post(ImportFinished{std::move(outcome)});
    });
    if (started) {
        // Set before control returns to the loop, so it is in place when the first ImportProgress
        // is handled; on_import_progress drops stages that arrive while it is empty.
        run.import_progress = import_progress_texts(ddi_extract::ExtractStage::OpeningDownload);
        run.error.reset();
    } else {
        // The system's own reason is left out, and the user sees this fixed text.
        host::on_import_failed(run, "Couldn't start the extraction.");
    }
    advance_setup_wizard(app);
}

// Success here means only that PowerShell was found and started. What winget does afterwards is
// not reported back; the run's error field covers the launch alone.
void install_device_service(TrayApp& app) {
#ifdef _WIN32
    auto program = platform::find_program_on_path("powershell");
#else
    auto program = platform::find_program_on_path("powershell.exe");
#endif
    // RunAs makes Windows ask for elevation for winget alone, while PowerShell itself runs with
    // the user's own rights.
    const std::vector<std::string> args{
        "-NoProfile", "-ExecutionPolicy", "Bypass", "-Command",
        "Start-Process -FilePath winget -Verb RunAs -ArgumentList "
        "'install','--id','Apple.AppleMobileDeviceSupport','-e','--accept-package-agreements',"
        "'--accept-source-agreements'"};
    std::optional<std::string> failure;
    if (!program) {
        failure = program.error().to_string();
    } else if (auto started = platform::ChildProcess::spawn_with_stdin_pipe(*program, args); !started) {
        failure = started.error().to_string();
    } else {
        // Nobody waits for the installer; a worker collects it when it ends.
        auto child = std::make_shared<platform::ChildProcess>(std::move(started->child));
        // Closing the pipe gives the child an end of input, so it cannot sit waiting for something
        // to be typed.
        started->stdin_pipe.close();
        (void)start_worker("installer", [child] { (void)child->wait(); });
    }
    if (failure) {
        std::string text = kInstallFailed;
        // The placeholder must stay in kInstallFailed, since the position found is used unchecked.
        // A failure of "not found" gives "Couldn't start the installer (not found)."
        text.replace(text.find("{}"), 2, *failure);
        app.wizard.run.error = std::move(text);
    } else {
        // A launch that works clears the message of an earlier attempt.
        app.wizard.run.error.reset();
    }
}

// The folder is created first because the marker cannot be written into one that does not exist.
// Failures of both steps are ignored, and the wizard closes either way.
void finish_wizard(TrayApp& app) {
    const Path data = data_dir_of(app);
    std::error_code ec;
    std::filesystem::create_directories(data, ec);
    (void)platform::write_file_atomically(data / kOnboardingMarker, std::string_view("1"));
    close_wizard(app);
}

}  // namespace

// Only the slow stage has a second, explanatory text. The default branch gives the saving text to
// each stage not named above it.
host::WizardProgress import_progress_texts(ddi_extract::ExtractStage stage) {
    using S = ddi_extract::ExtractStage;
    switch (stage) {
        case S::OpeningDownload: return {"Opening the Xcode download…", std::nullopt};
        case S::ScanningXcode:
            return {"Looking inside Xcode… this is the slow part",
                    "This usually takes a minute or two — Xcode is a big file. You can leave this open."};
        case S::ExtractingImage: return {"Extracting the developer image…", std::nullopt};
        case S::ReadingImage: return {"Reading the developer image…", std::nullopt};
        default: return {"Saving the developer image…", std::nullopt};
    }
}

// Builds the window hidden, and show_wizard reveals it later. A failure is returned to the caller,
// and no state is made without a window.
veltrani::Result<WizardWindowState, ui::UiError> create_wizard_window(ui::Platform& platform, TrayProxy proxy,
                                                                      std::string_view page_html,
                                                                      const ui::IconImage* icon) {
    ui::WindowSpec spec;
    spec.icon = icon;
    spec.title = "Welcome to Veltrani GPS";
    spec.inner_width = 560;
    spec.inner_height = 640;
    spec.resizable = false;
    spec.visible = false;
    // An empty page is replaced by a minimal document, so the window still has something to load.
    spec.html = page_html.empty() ? std::string("<!doctype html><html><body></body></html>") : std::string(page_html);
    // The callback holds only the proxy. Page messages therefore pass through the event loop and
    // are handled like other events, not inside the window's own callback.
    spec.on_message = [proxy](std::string text) { (void)proxy.post(WizardMessage{std::move(text)}); };
    auto window = platform.create_window(std::move(spec));
    if (!window) return veltrani::err(std::move(window).error());
    WizardWindowState wizard;
    wizard.window = std::move(*window);
    return wizard;
}

// The wizard is marked open even when it has no window, so the ticks drive the run all the same.
void show_wizard(TrayApp& app) {
    if (app.wizard.window) {
        app.wizard.window->set_visible(true);
        // Focus is requested only when the window is neither minimized nor already in front.
        if (!app.wizard.window->is_minimized() && !app.wizard.window->is_foreground()) app.wizard.window->focus();
    }
    app.wizard.open = true;
    // Forgets the last view, so the runner does not compare the next one with what was shown
    // before the wizard was closed.
    app.wizard.run.last_view.reset();
    // Open at Login may have been switched from the panel (or elsewhere)
    // since the wizard was last open: its Done screen shows it as it is.
    refresh_autostart(app);
}

// The window is hidden, not destroyed, and the run keeps its progress. Clearing the open flag
// stops tick_tray from driving the runner.
void close_wizard(TrayApp& app) {
    if (app.wizard.window) app.wizard.window->set_visible(false);
    app.wizard.open = false;
}

void reset_wizard_run(TrayApp& app) { host::reset_wizard_run(app.wizard.run); }

// Sets the same flag as the page's AcknowledgeWelcome command, but does not start the doctor or
// advance the run.
void acknowledge_wizard_welcome(TrayApp& app) { app.wizard.run.welcome_acknowledged = true; }

void start_doctor(TrayApp& app) {
    TrayWizardHost host(app);
    host::start_doctor(app.wizard.run, host);
}

void advance_setup_wizard(TrayApp& app) {
    TrayWizardHost host(app);
    host::advance_setup_wizard(app.wizard.run, host);
}

// tick_tray calls this only while the wizard is open, which is how the runner notices time passing
// between events.
void drive_wizard_on_tick(TrayApp& app) {
    TrayWizardHost host(app);
    host::wizard_tick(app.wizard.run, host);
}

// Turns one message from the page into changes of the run. Text that does not decode is dropped.
// Most commands record the user's answer first and then advance the run, so the runner decides the
// next step with that answer in place.
void handle_wizard_command(TrayApp& app, const std::string& text) {
    auto decoded = host::decode_wizard_message(text);
    if (!decoded) return;
    host::WizardRun& run = app.wizard.run;
    TrayWizardHost host(app);
    using C = host::WizardCommand;
    std::visit(
        Overloaded{
            [&](const C::Ready&) {
                // The page has just loaded and shows nothing yet. The fonts and images are sent
                // ahead of the view, and the last view is forgotten so that an unchanged one is
                // not taken as already shown.
                if (app.wizard.window) {
                    app.wizard.window->evaluate_script(
                        host::wizard_assets_script(app.brand_font, app.brand_mark, app.location_hint));
                }
                run.last_view.reset();
                refresh_autostart(app);
                host::advance_setup_wizard(run, host);
            },
            [&](const C::AcknowledgeWelcome&) {
                // The welcome is marked as read before the doctor starts and the run advances, so
                // both steps see the answer.
                run.welcome_acknowledged = true;
                host::start_doctor(run, host);
                host::advance_setup_wizard(run, host);
            },
            [&](const C::AttestDeveloperMode& c) {
                run.developer_mode_attested = c.value;
                host::advance_setup_wizard(run, host);
            },
            [&](const C::SkipImageStep&) {
                // Skipping counts as an answer, just like confirming the image. The error is
                // cleared too, so a failed import does not leave its message on later screens.
                run.image_answered = true;
                run.error.reset();
                host::advance_setup_wizard(run, host);
            },
            [&](const C::AttestImage& c) {
                // A false value takes an earlier answer back.
                run.image_answered = c.value;
                host::advance_setup_wizard(run, host);
            },
            [&](const C::ChooseXcodeArchive&) { start_import(app); },
            [&](const C::ChooseImageFolder&) {
                const auto folder = app.platform->pick_folder("Choose a folder containing a developer image");
                if (!folder) return;
                // The agent is told on a worker; its answer comes back as DdiDirSet. The text
                // passed here is the fallback for a failure.
                host::set_agent_ddi_dir(run, host, *folder, "That folder doesn't contain a developer image.");
                host::advance_setup_wizard(run, host);
            },
            [&](const C::InstallDeviceService&) {
                install_device_service(app);
                // Only the error text can have changed, so the view is drawn again without
                // advancing the run.
                host::render_wizard(run, host);
            },
            [&](const C::Retry&) {
                // The old error and the count of tries are cleared before the doctor runs again,
                // so the new attempt starts with its full number of tries.
                run.error.reset();
                run.step_tries = 0;
                host::start_doctor(run, host);
                host::advance_setup_wizard(run, host);
            },
            [&](const C::SetAutostart& c) {
                set_open_at_login(app, c.enabled);
                // The registration is read back instead of trusting the requested value, so a
                // switch that failed shows the state that really holds.
                refresh_autostart(app);
                host::render_wizard(run, host);
            },
            [&](const C::Finish&) { finish_wizard(app); },
            [&](const C::Close&) { close_wizard(app); },
            [&](const C::OpenUrl& c) {
                // Only secure links, and the address goes to the opener as
                // one argument of its own.
                if (c.url.size() >= 8 && c.url.rfind("https://", 0) == 0) {
                    (void)platform::open_with_system_handler(c.url);
                }
            },
            [&](const C::Unknown&) {},
        },
        decoded->value);
}

void on_doctor_result(TrayApp& app, DoctorFinished result) {
    TrayWizardHost host(app);
    host::on_doctor_result(app.wizard.run, host, result.seq, std::move(result.report));
}

void on_step_finished(TrayApp& app, StepFinished result) {
    TrayWizardHost host(app);
    std::optional<std::string> failure;
    // The runner takes an optional failure, so success is passed on as an empty value. The stage
    // and sequence number go with it to identify the step.
    if (!result.outcome) failure = std::move(result.outcome).error();
    host::on_step_finished(app.wizard.run, host, result.stage, result.seq, std::move(failure));
}

void on_import_progress(TrayApp& app, ImportProgress progress) {
    host::WizardRun& run = app.wizard.run;
    if (!run.import_progress) return;  // a straggler after the import ended
    // The stage replaces the texts shown so far; advancing the run then brings them to the page.
    run.import_progress = import_progress_texts(progress.stage);
    advance_setup_wizard(app);
}

// Ends the import on either outcome. A successful extraction is not yet the end of the step: the
// agent must still accept the folder, and its answer arrives in on_ddi_dir_set.
void on_import_finished(TrayApp& app, ImportFinished result) {
    host::WizardRun& run = app.wizard.run;
    TrayWizardHost host(app);
    // Cleared before the outcome is looked at, so a failed import can be started again.
    run.import_progress.reset();
    if (!result.outcome) {
        host::on_import_failed(run, std::move(result.outcome).error());
    } else {
        host::set_agent_ddi_dir(run, host, *result.outcome, "We couldn't read the extracted image.");
    }
    host::advance_setup_wizard(run, host);
}

void on_probe_finished(TrayApp& app, ProbeFinished result) {
    TrayWizardHost host(app);
    host::on_probe_finished(app.wizard.run, host, result.seq, result.success);
}

// Last stage of both ways to supply an image, the chosen folder and the extracted download. An
// empty failure means the agent took the folder.
void on_ddi_dir_set(TrayApp& app, DdiDirSet result) {
    TrayWizardHost host(app);
    host::on_ddi_dir_set(app.wizard.run, host, result.seq, std::move(result.failure));
}

}  // namespace veltrani::tray
