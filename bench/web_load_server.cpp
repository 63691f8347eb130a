// The servers that bench/web_load.sh drives with wrk:
//   web_load_server quillon <folder> <rest port> <http port> <tls 0|1> <drivers>
//       a service brain over <folder> with the REST and the auxiliary controller (TLS files in
//       <folder>/certs/rest) and <drivers> stored drivers "d0", "d1", ...;
//   web_load_server bare <folder> <port> <tls 0|1>
//       the reference: a bare RESTinio hello handler with the traits, limits and pool size of the
//       project's wrapper.
// Each prints "ready" once it listens and runs until SIGINT or SIGTERM.
#include "engine_bench_brain.h"

#include "common/debug_log.h"
#include "common/environment.h"
#include "common/text/text_convert.h"
#include "config/app_config.h"
#include "config/config_value_types.h"
#include "config/driver_config.h"
#include "web/http_controller.h"
#include "web/http_listener_event.h"
#include "web/rest_controller.h"
#include "web/rest_service.h"
#include "web/restinio_logger.h"

#include <restinio/all.hpp>
#include <restinio/tls.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>

namespace {

// The wrapper's traits with RESTinio's own request handler type in place of the router.
struct BareTraits
    : restinio::traits_t<restinio::asio_timer_manager_t, Web::Restinio::Logger,
                         restinio::default_request_handler_t,
                         boost::asio::strand<boost::asio::any_io_executor>, restinio::tls_socket_t>
{
    // RESTinio accepts the max_parallel_connections call in BareSettings only for traits that
    // switch this limiter on, so removing it stops the build.
    static constexpr bool use_connection_count_limiter = true;
};
struct BarePlainTraits
    : restinio::traits_t<
          restinio::asio_timer_manager_t, Web::Restinio::Logger, restinio::default_request_handler_t,
          boost::asio::strand<boost::asio::any_io_executor>, restinio::asio_ns::ip::tcp::socket>
{
    static constexpr bool use_connection_count_limiter = true;
};

// Blocks the calling thread until one of the signals is pending and takes it off the queue without
// running a handler. The set must already be blocked in every thread, which main sees to;
// otherwise the default action could end the process before the servers are stopped. Which signal
// came makes no difference to the callers.
void WaitForStopSignal(sigset_t& signals)
{
    int signal = 0;
    sigwait(&signals, &signal);
}

// Serves both trait types, so the TLS and the plain server share the same limits and handler;
// RunBare adds the TLS context itself, since only the TLS traits have that setting.
template <typename Traits> restinio::server_settings_t<Traits> BareSettings(uint16_t port)
{
    restinio::server_settings_t<Traits> settings;
    settings.port(port)
        .address("127.0.0.1")
        .logger(Environment()->DebugLog())
        .incoming_http_msg_limits(restinio::incoming_http_msg_limits_t{}
                                      .max_body_size(1024 * 1024)
                                      .max_url_size(8 * 1024)
                                      .max_field_count(100)
                                      .max_field_name_size(1024)
                                      .max_field_value_size(8 * 1024))
        .max_parallel_connections(256)
        .request_handler([](auto request) {
            // The generic lambda answers each request at once on the pool thread that parsed it,
            // whatever its method or path, so a measurement shows the cost of RESTinio itself and
            // not of routing or application work.
            return request->create_response()
                .append_header(restinio::http_field::content_type, "text/json; charset=utf-8")
                .set_body("Hello from Quillon!")
                .done();
        });
    return settings;
}

// Runs the reference server on a pool of 10 threads while the calling thread waits for a signal. A
// certificate that cannot be loaded or a port that cannot be bound throws, and main turns that
// into exit status 1.
int RunBare(const std::string& folder, uint16_t port, bool tls, sigset_t& signals)
{
    if (tls) {
        auto settings = BareSettings<BareTraits>(port);
        restinio::asio_ns::ssl::context context(restinio::asio_ns::ssl::context::tlsv13);
        context.set_options(restinio::asio_ns::ssl::context::default_workarounds);
        // The same PEM file is read twice, for the chain and for the private key, so it must hold
        // both.
        context.use_certificate_chain_file(folder + "/certs/rest/server.pem");
        context.use_private_key_file(folder + "/certs/rest/server.pem", restinio::asio_ns::ssl::context::pem);
        context.use_tmp_dh_file(folder + "/certs/rest/dh4096.pem");
        settings.tls_context(std::move(context));
        // run_async returns only after the server has started and throws if it could not, so
        // "ready" is never printed for a port that does not listen.
        auto server = restinio::run_async<BareTraits>(restinio::own_io_context(), std::move(settings), 10);
        std::puts("ready");
        std::fflush(stdout);
        WaitForStopSignal(signals);
        // stop() only asks the server to finish; wait() then joins its threads.
        server->stop();
        server->wait();
    } else {
        auto server = restinio::run_async<BarePlainTraits>(restinio::own_io_context(),
                                                           BareSettings<BarePlainTraits>(port), 10);
        std::puts("ready");
        std::fflush(stdout);
        WaitForStopSignal(signals);
        server->stop();
        server->wait();
    }
    return 0;
}

// Stores the configuration and registers both controllers before the brain starts, then adds the
// drivers through the service, and reports ready only when both listeners are open and all drivers
// are stored. Returns 1 when a step fails.
int RunQuillon(const std::string& folder, uint16_t restPort, uint16_t httpPort, bool tls, int drivers,
               sigset_t& signals)
{
    quillon::RegisterConfigValueTypes();
    Core::BaseBrainInfo info;
    info.root_path = text::UTF8_UTF16(folder);
    info.disable_time_events = true;
    BenchBrain brain(info);
    if (!brain.Init().IsOk()) {
        std::fputs("brain Init failed\n", stderr);
        return 1;
    }
    quillon::AppConfig app;
    app.DeviceVersion.BuildVersion = L"0.1.0";
    app.RestServer.TLSEnabled = tls;
    app.RestServer.Port = restPort;
    app.HttpServer.Port = httpPort;
    brain.SetValueT<quillon::AppConfigValue>(quillon::AppConfigValue::CreateNewValue(app), nullptr);
    const std::wstring working = text::UTF8_UTF16(folder);
    brain.RegisterController(std::make_unique<quillon::RestController>(brain, working));
    brain.RegisterController(std::make_unique<quillon::HttpController>(brain, working));
    // Held by shared pointers because the brain outlives these locals: a listener event that
    // arrives while the function is returning still finds a live promise and counter. It also
    // keeps the lambda copyable, which a captured promise would not.
    auto opened = std::make_shared<std::promise<void>>();
    auto count = std::make_shared<int>(0);
    // Added before Start, so that an opening during the start is not missed.
    brain.AddEventHandler(Sync::kHttpListenerStateChangedEventId, [opened, count](const Sync::Event& event) {
        // Closing events leave the count alone because && stops at Opened. The first opening makes
        // it 1 and the second 2, which fulfils the promise; a later reopening gives 3 and does
        // nothing, as a second set_value would throw.
        if (static_cast<const Sync::HttpListenerStateChangedEvent&>(event).Opened && ++*count == 2) {
            opened->set_value();
        }
    });
    if (!brain.Start().IsOk()) {
        std::fputs("brain Start failed\n", stderr);
        return 1;
    }
    quillon::RestService service(brain);
    for (int i = 0; i < drivers; ++i) {
        JSON::Value json;
        JSON::Value::Parse(std::string_view(R"({"Type":"Meter"})"), json);
        json[L"DriverId"] = L"d" + std::to_wstring(i);
        quillon::DriverConfig config;
        (void)config.SetFromJson(json);
        if (!service.createDriver(config)) {
            std::fputs("cannot store a driver\n", stderr);
            return 1;
        }
    }
    // The ten seconds begin after the drivers are stored, so a long fill does not use them up; if
    // both listeners opened meanwhile, this returns at once.
    if (opened->get_future().wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        std::fputs("the listeners did not open\n", stderr);
        brain.Stop();
        return 1;
    }
    std::puts("ready");
    std::fflush(stdout);
    WaitForStopSignal(signals);
    brain.Stop();
    return 0;
}

}  // namespace

// Exit status 0 follows a stop by signal, 1 a failed start or an exception, and 2 arguments that
// fit neither mode.
int main(int argc, char** argv)
{
    // Blocked before any thread exists, so that only sigwait takes them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Threads inherit the mask of the thread that creates them, so the pools started later have
    // both signals blocked too.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    const std::string mode = argc > 1 ? argv[1] : "";
    try {
        // The count includes the program name and the mode: 7 means five further arguments here,
        // and 5 means three for the bare server.
        if (mode == "quillon" && argc == 7) {
            // atoi gives 0 for text that does not start with a number, so the TLS argument has to
            // be a digit: "1" turns it on, while "true" leaves it off.
            return RunQuillon(argv[2], static_cast<uint16_t>(std::atoi(argv[3])),
                              static_cast<uint16_t>(std::atoi(argv[4])), std::atoi(argv[5]) != 0,
                              std::atoi(argv[6]), signals);
        }
        if (mode == "bare" && argc == 5) {
            return RunBare(argv[2], static_cast<uint16_t>(std::atoi(argv[3])), std::atoi(argv[4]) != 0,
                           signals);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    std::fputs("usage: web_load_server quillon <folder> <rest port> <http port> <tls 0|1> <drivers>\n"
               "       web_load_server bare <folder> <port> <tls 0|1>\n",
               stderr);
    return 2;
}
