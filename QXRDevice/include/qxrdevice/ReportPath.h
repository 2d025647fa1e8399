#pragma once
// The upload path of a report, the one definition of its grammar: the library's report
// threads encode with it and the host's web service decodes with it.
//
//   /welcome/upload_ai/data_id/<id>/signal_id/<signal>/value/<value>
//   /welcome/upload_di/data_id/<id>/signal_id/<signal>
//
// <id>      1 to 10 decimal digits, at most 4294967295 (the encoder writes no leading zeros).
// <signal>  the identifier's bytes: the unreserved URL characters (letters, digits, - . _ ~)
//           as they are, every other byte as %XX (the encoder writes upper-case hex; the
//           decoder takes either case). Not empty, and not "." or "..", which servers resolve
//           as dot segments whatever their encoding.
// <value>   the shortest decimal text that reads back to the same float (std::to_chars):
//           23.5, 0.1, 100, 2097159, 1e-05, -0. NaN is written "nan" (its sign and payload
//           carry nothing), the infinities "inf" and "-inf". The decoder takes any text that
//           std::from_chars reads whole as a float in range, which includes the older
//           six-digit form (1.23457e+06); a leading "+", hex and numbers beyond the float
//           range give no report.
//
// Header-only: nothing here is exported from the library, so the binary interface does not
// depend on it. Nothing throws except std::bad_alloc.
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace qxr {

/// One report as its upload path carries it.
struct ReportPath {
    bool analog = false;  ///< upload_ai (with a value) or upload_di
    unsigned int data_id = 0;
    std::string signal_id;  ///< decoded bytes
    float value = 0.0f;     ///< analog reports only

    static constexpr std::string_view kAnalogPrefix = "/welcome/upload_ai/data_id/";
    static constexpr std::string_view kDigitalPrefix = "/welcome/upload_di/data_id/";

    /// True when the identifier can travel as one path segment: not empty, "." or "..".
    static bool IsSendable(std::string_view signalId) {
        return !signalId.empty() && signalId != "." && signalId != "..";
    }

    /// The path of this report (the part after the host and port). The identifier is not
    /// checked: see IsSendable.
    std::string Encode() const {
        std::string path(analog ? kAnalogPrefix : kDigitalPrefix);
        path += std::to_string(data_id);
        path += "/signal_id/";
        path += EncodeSignal(signal_id);
        if (analog) {
            path += "/value/";
            path += EncodeValue(value);
        }
        return path;
    }

    /// The report a request target carries, or nothing when the target is not exactly one of
    /// the two paths (a query, a fragment, an extra or empty segment, a bad escape included).
    static std::optional<ReportPath> Decode(std::string_view target) {
        ReportPath report;
        if (StartsWith(target, kAnalogPrefix)) {
            report.analog = true;
            target.remove_prefix(kAnalogPrefix.size());
        } else if (StartsWith(target, kDigitalPrefix)) {
            target.remove_prefix(kDigitalPrefix.size());
        } else {
            return std::nullopt;
        }
        // Empty segments are kept, so that a doubled or trailing slash is refused.
        const std::size_t expected = report.analog ? 5 : 3;
        std::string_view segments[5];
        std::size_t count = 0;
        for (;;) {
            if (count == expected) return std::nullopt;  // more segments than the path has
            const std::size_t slash = target.find('/');
            segments[count++] = target.substr(0, slash);
            if (slash == std::string_view::npos) break;
            target.remove_prefix(slash + 1);
        }
        if (count != expected || segments[1] != "signal_id") return std::nullopt;
        if (!DecodeDataId(segments[0], &report.data_id)) return std::nullopt;
        std::optional<std::string> signal = DecodeSignal(segments[2]);
        if (!signal) return std::nullopt;
        report.signal_id = std::move(*signal);
        if (report.analog) {
            if (segments[3] != "value") return std::nullopt;
            const std::optional<float> value = DecodeValue(segments[4]);
            if (!value) return std::nullopt;
            report.value = *value;
        }
        return report;
    }

    static bool IsUnreserved(unsigned char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '.' || c == '_' || c == '~';
    }

    /// The identifier as a path segment.
    static std::string EncodeSignal(std::string_view signalId) {
        static constexpr char kHex[] = "0123456789ABCDEF";
        std::string out;
        out.reserve(signalId.size());
        for (const char ch : signalId) {
            const auto c = static_cast<unsigned char>(ch);
            if (IsUnreserved(c)) {
                out.push_back(ch);
            } else {
                out.push_back('%');
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 0x0f]);
            }
        }
        return out;
    }

    /// The identifier a segment carries; nothing for a character outside the grammar, a cut
    /// or bad escape, or a segment that IsSendable refuses once decoded.
    static std::optional<std::string> DecodeSignal(std::string_view segment) {
        std::string out;
        out.reserve(segment.size());
        for (std::size_t i = 0; i < segment.size(); ++i) {
            const auto c = static_cast<unsigned char>(segment[i]);
            if (c == '%') {
                if (segment.size() - i < 3) return std::nullopt;
                const int high = HexDigit(segment[i + 1]), low = HexDigit(segment[i + 2]);
                if (high < 0 || low < 0) return std::nullopt;
                out.push_back(static_cast<char>(high * 16 + low));
                i += 2;
            } else if (IsUnreserved(c)) {
                out.push_back(static_cast<char>(c));
            } else {
                return std::nullopt;
            }
        }
        if (!IsSendable(out)) return std::nullopt;
        return out;
    }

    /// The shortest text that reads back to the same float; "nan", "inf", "-inf".
    static std::string EncodeValue(float value) {
        if (value != value) return "nan";
        char text[32];
        const auto result = std::to_chars(text, text + sizeof text, value);
        return std::string(text, result.ptr);
    }

    /// The float a value segment carries, or nothing (see the grammar above).
    static std::optional<float> DecodeValue(std::string_view text) {
        if (text.empty() || text.size() > 64) return std::nullopt;
        float value = 0.0f;
        const char* end = text.data() + text.size();
        const auto result = std::from_chars(text.data(), end, value);
        if (result.ec != std::errc() || result.ptr != end) return std::nullopt;
        return value;
    }

  private:
    static bool StartsWith(std::string_view text, std::string_view prefix) {
        return text.substr(0, prefix.size()) == prefix;
    }

    static bool DecodeDataId(std::string_view text, unsigned int* out) {
        if (text.empty() || text.size() > 10) return false;
        unsigned long long value = 0;
        for (const char c : text) {
            if (c < '0' || c > '9') return false;
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (value > 0xFFFFFFFFull) return false;
        *out = static_cast<unsigned int>(value);
        return true;
    }

    static int HexDigit(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }
};

}  // namespace qxr
