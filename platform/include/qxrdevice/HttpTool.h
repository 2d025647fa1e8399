#pragma once
// The host's part of the web reports: an HTTP GET client and the address of the unit's
// local web service. libqxrdevice.so calls HttpTool and reads web_port (and web_host when it
// exists) but defines none of them: a host links QXRDevice::platform, which provides the
// ones below, or defines its own HttpTool (same constructor, destructor and Get) and
// `int web_port` instead. A host that brings its own need not define web_host or
// http_timeout_ms; the library then reports to 127.0.0.1.
//
// Binary contract for a host's own HttpTool: the library constructs it on its own stack
// from this declaration, so a replacement keeps this class's size and Get's signature.
//
// The settings are plain globals: set them before devices start reporting. A report thread
// reads them once, when it starts.
#include <string>

#include "qxrdevice/qxr_export.h"

/// TCP port of the local web service. Default 80.
QXR_API extern int web_port;
/// Address under which this machine's web service is reached: an IPv4 or IPv6 address or a
/// host name (a name is looked up without the timeout below). Default "127.0.0.1".
QXR_API extern std::string web_host;
/// Connect-and-answer timeout of one HttpTool::Get in milliseconds, taken by each HttpTool
/// when it is constructed: the whole exchange (connect, request, answer) must finish within
/// it. Default 3000. A value of 0 or less means the default.
QXR_API extern int http_timeout_ms;

/// A minimal HTTP/1.1 GET client over a new TCP connection per request, built on
/// Boost.Beast. Not shared between threads: each report thread makes its own.
class QXR_API HttpTool {
  public:
    /// Takes the current http_timeout_ms.
    HttpTool();
    /// Releases the last answer; no connection stays open after Get.
    ~HttpTool();
    HttpTool(const HttpTool&) = delete;
    HttpTool& operator=(const HttpTool&) = delete;

    /// Sends one GET request to url ("http://host[:port]/path[?query]"; port 80 when
    /// absent) and waits for the answer, at most the timeout. text, when not empty, is sent
    /// as the request body (text/plain); the reports send none.
    /// Returns the answer's HTTP status code, or -1 when the URL is not such an http URL or
    /// holds a space or control character, when the connection fails, when no complete
    /// answer arrives within the timeout, or when the answer is not valid HTTP or its body
    /// exceeds 1 MiB. Never throws.
    int Get(const std::string& url, std::string text);

    /// Body of the last answer received by Get (empty after a failure).
    const std::string& Body() const { return body_; }
    /// The timeout of later Get calls, in milliseconds (0 or less: the default, 3000).
    void SetTimeoutMs(int ms);
    int TimeoutMs() const { return timeout_ms_; }

  private:
    int timeout_ms_;
    std::string body_;
};
