// src/web/http_listener_tls.cpp
// The HTTPS listener: RESTinio's server over a TLS stream, and the loading of its files.
#include "web/http_listener.h"

#include "common/fs/key_file_mode.h"
#include "common/text/string_format.h"
#include "common/text/text_convert.h"

#include <restinio/tls.hpp>

#include <boost/asio/bind_executor.hpp>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <filesystem>
#include <string>
#include <utility>

namespace Web::Restinio {

static_assert(kTlsv13Method == boost::asio::ssl::context_base::tlsv13);

namespace listener {

namespace {

using TlsTraits = ServerTraits<restinio::tls_socket_t>;

// A command that makes the missing file, for whoever reads the record that reports it.
std::string MakingCommand(const TlsSettings& tls, const std::string* file)
{
    if (file == &tls.DhParamsFile)
        return "openssl genpkey -genparam -algorithm DH -pkeyopt dh_param:ffdhe4096 -out '" + *file + "'";
    const std::string request =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -noenc -days 3650 "
        "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1";
    if (tls.CertificateChainFile == tls.PrivateKeyFile)
        return "(umask 077; " + request + " -keyout - -out - > '" + *file + "')";
    return "(umask 077; " + request + " -keyout '" + tls.PrivateKeyFile + "' -out '" +
           tls.CertificateChainFile + "')";
}

// Boost's system error, which the loading throws and the owners expect, with a text of its own.
class TlsFileError : public boost::system::system_error
{
public:
    TlsFileError(const boost::system::system_error& cause, std::string text)
        : boost::system::system_error(cause.code()), _text(std::move(text))
    {}
    const char* what() const noexcept override { return _text.c_str(); }

private:
    std::string _text;
};

// A file that is there but does not load (damaged or unreadable) is named, with the way to a new one:
// the service never writes these files itself.
template <typename Load> void LoadTlsFile(const std::string& file, const char* hint, Load load)
{
    try {
        load();
    } catch (const boost::system::system_error& error) {
        if (!std::filesystem::exists(file))
            throw;  // reported above with the command that makes it
        throw TlsFileError(error, "cannot load " + file + " (" + error.what() +
                                      "); removing it lets make run make a new one (scripts/make-dev-certs)" +
                                      hint);
    }
}

std::shared_ptr<boost::asio::ssl::context> MakeTlsContext(const TlsSettings& tls)
{
    for (const std::string* file : {&tls.CertificateChainFile, &tls.PrivateKeyFile, &tls.DhParamsFile}) {
        if (file == &tls.PrivateKeyFile && tls.PrivateKeyFile == tls.CertificateChainFile)
            continue;  // one file, one record
        if (!std::filesystem::exists(*file))
            LogLevel0(wstring_format(L"SSL cert file does not exist: %ls; make one with: %ls",
                                     text::UTF8_UTF16(*file), text::UTF8_UTF16(MakingCommand(tls, file))));
    }
    if (const std::wstring exposed = fs::KeyFileExposure(tls.PrivateKeyFile); !exposed.empty())
        LogLevel0(L"HttpServer: " + exposed);
    auto context = std::make_shared<boost::asio::ssl::context>(
        static_cast<boost::asio::ssl::context::method>(tls.Method));
    // A client that ends its side of the connection without a TLS close_notify (a bare TCP half-close)
    // still gets the answers to what it sent: without this option the read's end would break the session
    // for writing too. Requests carry their own length, so a cut one is still seen for what it is.
    context->set_options(boost::asio::ssl::context::default_workarounds | SSL_OP_IGNORE_UNEXPECTED_EOF);
    context->set_password_callback(
        [phrase = tls.PassPhrase](std::size_t, boost::asio::ssl::context::password_purpose) {
            return phrase;
        });
    LoadTlsFile(tls.CertificateChainFile, "",
                [&] { context->use_certificate_chain_file(tls.CertificateChainFile); });
    LoadTlsFile(tls.PrivateKeyFile, "; an encrypted key opens only with its pass phrase in server.pass",
                [&] { context->use_private_key_file(tls.PrivateKeyFile, boost::asio::ssl::context::pem); });
    LoadTlsFile(tls.DhParamsFile, "", [&] { context->use_tmp_dh_file(tls.DhParamsFile); });
    return context;
}

}  // namespace

// How the listener's connections start (their init): with the first-request limit, which RESTinio does not
// have for the TLS handshake, and the stop.
template <typename StartRead, typename Failed, typename EndInput>
void StartConnection(restinio::tls_socket_t& socket, restinio::impl::connection_t<TlsTraits>& connection,
                     StartRead startRead, Failed failed, EndInput endInput)
{
    WatchFirstRequest(socket.lowest_layer(), connection, std::move(endInput));
    // On the connection's strand, where the limit's handler may shut the socket down.
    socket.async_handshake(
        boost::asio::ssl::stream_base::server,
        boost::asio::bind_executor(
            connection.get_executor(),
            [start = std::move(startRead), failed = std::move(failed),
             keep = connection.shared_from_this()](const boost::system::error_code& error) {
                if (!error)
                    start();
                else
                    failed(error);
            }));
}

// The session's close_notify, to go out before the TCP end so that the client sees the session end as it
// should (OpenSSL 3 reports "unexpected eof while reading" without it); empty where the session has none
// to send: its handshake not done, or its end sent or failed already. Asio's engine writes to a BIO pair
// whose other end only it reads, so the alert is taken from a memory BIO put in its place: nothing goes
// through the session after it.
std::string Farewell(restinio::tls_socket_t& socket)
{
    SSL* const ssl = socket.asio_ssl_stream().native_handle();
    if (ssl == nullptr || !SSL_is_init_finished(ssl) || (SSL_get_shutdown(ssl) & SSL_SENT_SHUTDOWN) != 0)
        return {};
    BIO* const memory = BIO_new(BIO_s_mem());
    if (memory == nullptr)
        return {};
    SSL_set0_wbio(ssl, memory);  // the session owns it from now on
    ERR_clear_error();
    std::string alert;
    if (SSL_shutdown(ssl) >= 0) {
        char* data = nullptr;
        const long size = BIO_get_mem_data(memory, &data);
        if (size > 0 && data != nullptr)
            alert.assign(data, static_cast<size_t>(size));
    }
    // Nothing of this session's may be left for the next one this thread runs.
    ERR_clear_error();
    return alert;
}

}  // namespace listener

}  // namespace Web::Restinio

QUILLON_ANSWERING_CONNECTION(Web::Restinio::listener::TlsTraits)

namespace Web::Restinio {

namespace listener {

std::unique_ptr<HttpServerBase::IHttpServerInternal>
MakeTlsListener(boost::asio::io_context& context, HttpServerBase::ListenerSettings& settings,
                const std::shared_ptr<ConnectionGuard>& guard,
                const std::shared_ptr<HttpServerBase::BurstTrim>& trim)
{
    auto tls = MakeTlsContext(*settings.Tls);
    auto serverSettings = CommonSettings<TlsTraits>(context, settings, guard, trim);
    serverSettings.tls_context(std::move(tls));
    return std::make_unique<HttpServerInternal<TlsTraits>>(context, std::move(serverSettings));
}

}  // namespace listener

}  // namespace Web::Restinio
