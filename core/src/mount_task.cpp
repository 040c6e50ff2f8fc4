/*
 * Mounts the developer image on a USB device in one straight sequence: find the image on disk,
 * read the chip id over lockdown, open a tunnel, and mount through a service found by the RSD
 * handshake. Each step uses what earlier ones left in local variables, and the first failure that
 * matters ends the job with an error naming the stage. The helper within keeps a step that ran out
 * of time apart from one that failed.
 */
#include <asio/this_coro.hpp>

#include "handlet/lockdown/lockdown.hpp"
#include "veltrani/core/ddi_locator.hpp"
#include "handlet/mounter/image_mounter.hpp"
#include "handlet/tunnel/cdtunnel.hpp"
#include "handlet/xpc/rsd.hpp"
#include "veltrani/async/time_limit.hpp"
#include "veltrani/core/device_session.hpp"
#include "veltrani/core/usb_steps.hpp"

namespace veltrani::core {

namespace {

// `work` under `limit`: none when the limit elapsed first (the work is
// cancelled and has released what it held).
template <class T>
asio::awaitable<std::optional<T>> within(std::chrono::milliseconds limit, asio::awaitable<T> work) {
    // When work itself yields a result, the caller gets two layers to test in order: an empty
    // outer value means the time ran out, and an error in the inner one means the step failed.
    // Testing the inner one first would dereference an empty optional.
    auto done = co_await async::with_time_limit(limit, std::move(work));
    if (!done) co_return std::nullopt;
    co_return std::move(*done);
}

}  // namespace

asio::awaitable<CtlResult<void>> mount_developer_image_task(std::string udid,
                                                            std::optional<std::filesystem::path> ddi_dir,
                                                            MountLimits limits) {
    using handlet::format_device_error;
    // Runs on a blocking-pool thread, so the file reads may block here.
    auto image = locate_developer_image(ddi_dir);
    // A missing image ends the job before the device is contacted.
    if (!image) co_return err(std::move(image).error());

    // Every device exchange has a limit of its own: a silent daemon, phone
    // or service ends the job instead of holding the device's mount turn.
    VELTRANI_CO_TRY_ASSIGN(auto provider,
                           co_await async::with_time_limit(limits.listing, usbmux_provider_for_udid(std::move(udid)),
                                                           ControllerError::timeout()));
    // The limit applies to each call, not to the group: with 5 s, the four lockdown calls from
    // here to the chip id can take 20 s together.
    auto lockdown = co_await within(limits.lockdown, handlet::connect_lockdown(*provider));
    if (!lockdown) co_return err(ControllerError::timeout());
    if (!*lockdown) co_return err(ControllerError::io(format_device_error(lockdown->error())));
    // Without a record or a session the chip id is still asked for plainly.
    if (auto pairing = co_await within(limits.lockdown, provider->pairing_file()); pairing && *pairing)
        (void)co_await within(limits.lockdown, handlet::lockdown_start_session(**lockdown, **pairing));
    auto chip = co_await within(limits.lockdown,
                                handlet::lockdown_get_value(**lockdown, std::string("UniqueChipID"), std::nullopt));
    std::optional<std::uint64_t> chip_id;
    if (chip && *chip) {
        if (auto integer = (*chip)->as_integer()) chip_id = integer->as_unsigned();
    }
    // A timeout, a failed request and a value that is not an integer all end here as the same I/O
    // error. The mount below cannot go ahead without the id.
    if (!chip_id) co_return err(ControllerError::io("could not read UniqueChipID"));

    auto tunnel = co_await within(limits.step, handlet::start_cdtunnel(*provider));
    if (!tunnel) co_return err(ControllerError::timeout());
    if (!*tunnel) co_return err(ControllerError::tunnel_failed(format_device_error(tunnel->error())));
    // Only the stream is moved out of the tunnel below, so info stays readable for the adapter.
    const std::uint16_t rsd_port = (*tunnel)->info.server_rsd_port;
    auto executor = co_await asio::this_coro::executor;
    auto adapter = handlet::start_tunnel_adapter((*tunnel)->info, std::move((*tunnel)->stream), executor);
    if (!adapter) co_return err(ControllerError::tunnel_failed("cannot parse string as IpAddr"));
    auto rsd_stream = co_await within(limits.step, handlet::connect_tunnel_tcp(*adapter, rsd_port));
    if (!rsd_stream) co_return err(ControllerError::timeout());
    if (!*rsd_stream) {
        // An I/O failure is reported in its own words; other errors go through the general
        // formatter.
        const handlet::IoError* io = rsd_stream->error().io_error();
        co_return err(
            ControllerError::tunnel_failed(io ? io->to_string() : format_device_error(rsd_stream->error())));
    }
    auto rsd = co_await within(limits.step, handlet::connect_rsd(std::move(**rsd_stream)));
    if (!rsd) co_return err(ControllerError::timeout());
    if (!*rsd) co_return err(ControllerError::location_service_unavailable(format_device_error(rsd->error())));
    // The mounter is reached through the same adapter and handshake, so both must outlive it; as
    // earlier locals they are destroyed after it.
    auto mounter = co_await within(limits.step, handlet::connect_image_mounter_rsd(**rsd, *adapter));
    if (!mounter) co_return err(ControllerError::timeout());
    if (!*mounter)
        co_return err(ControllerError::location_service_unavailable(format_device_error(mounter->error())));
    // The whole mount has to fit in one limits.step. The image and trust cache are moved out, so
    // another attempt would have to locate the image again.
    auto mounted = co_await within(
        limits.step, handlet::mount_personalized_image(**mounter, *adapter, **rsd, std::move(image->image),
                                                       std::move(image->trust_cache), image->build_manifest,
                                                       std::nullopt, *chip_id));
    if (!mounted) co_return err(ControllerError::timeout());
    if (!*mounted) co_return err(ControllerError::mount_failed(format_device_error(mounted->error())));
    // The tunnel goes with the locals on return. A later connect_session makes a handshake of its
    // own, in which the instruments service can then be listed.
    co_return CtlResult<void>{};
}

}  // namespace veltrani::core
