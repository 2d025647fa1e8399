#pragma once
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "number_text.h"

namespace qxr::site {

/// A small streaming JSON writer for the console's answers: a site of thousands of signals
/// is written straight into one string, without building a document tree first. Commas are
/// placed by the writer; the caller pairs Begin/End. A number that is not finite is null.
class JsonOut {
  public:
    JsonOut& BeginObject() {
        Value();
        out_ += '{';
        first_.push_back(true);
        return *this;
    }
    JsonOut& EndObject() {
        out_ += '}';
        first_.pop_back();
        return *this;
    }
    JsonOut& BeginArray() {
        Value();
        out_ += '[';
        first_.push_back(true);
        return *this;
    }
    JsonOut& EndArray() {
        out_ += ']';
        first_.pop_back();
        return *this;
    }
    JsonOut& Key(std::string_view key) {
        Comma();
        Quote(key);
        out_ += ':';
        after_key_ = true;
        return *this;
    }
    JsonOut& String(std::string_view text) {
        Value();
        Quote(text);
        return *this;
    }
    /// The shortest text that reads back to the same value. A reading is a float and is
    /// written as one: widened to double it would show the float's binary error, and cut to
    /// a fixed count of digits it would read back as another float.
    JsonOut& Number(float value) {
        Value();
        out_ += std::isfinite(value) ? FormatNumber(value) : "null";
        return *this;
    }
    JsonOut& Number(double value) {
        Value();
        out_ += std::isfinite(value) ? FormatNumber(value) : "null";
        return *this;
    }
    JsonOut& Int(std::int64_t value) {
        Value();
        out_ += std::to_string(value);
        return *this;
    }
    JsonOut& Bool(bool value) {
        Value();
        out_ += value ? "true" : "false";
        return *this;
    }
    JsonOut& Null() {
        Value();
        out_ += "null";
        return *this;
    }
    /// Writes text that is already JSON (a member's value).
    JsonOut& Raw(std::string_view json) {
        Value();
        out_ += json;
        return *this;
    }

    const std::string& str() const { return out_; }
    std::string Take() { return std::move(out_); }
    void Reserve(std::size_t n) { out_.reserve(n); }

    /// text as a JSON string literal, quotes included; bytes that are not valid UTF-8
    /// become U+FFFD so that the answer stays valid JSON.
    static std::string Quoted(std::string_view text) {
        JsonOut out;
        out.Quote(text);
        return out.Take();
    }

  private:
    void Comma() {
        if (first_.empty()) return;
        if (!first_.back()) out_ += ',';
        first_.back() = false;
    }
    void Value() {
        if (after_key_) {
            after_key_ = false;
            return;
        }
        Comma();
    }
    void Quote(std::string_view text) {
        out_ += '"';
        for (std::size_t i = 0; i < text.size(); ++i) {
            unsigned char c = static_cast<unsigned char>(text[i]);
            switch (c) {
                case '"':
                    out_ += "\\\"";
                    continue;
                case '\\':
                    out_ += "\\\\";
                    continue;
                case '\n':
                    out_ += "\\n";
                    continue;
                case '\r':
                    out_ += "\\r";
                    continue;
                case '\t':
                    out_ += "\\t";
                    continue;
                default:
                    break;
            }
            if (c < 0x20 || c == 0x7F) {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\u%04x", c);
                out_ += escape;
            } else if (c < 0x80) {
                // '<' escaped too, so that a value can never close a script element.
                if (c == '<')
                    out_ += "\\u003c";
                else
                    out_ += static_cast<char>(c);
            } else {
                std::size_t length = Utf8Length(text, i);
                if (length == 0) {
                    out_ += "\\ufffd";
                } else {
                    out_.append(text.data() + i, length);
                    i += length - 1;
                }
            }
        }
        out_ += '"';
    }
    // Length of the valid UTF-8 sequence starting at text[i], 0 when it is not one.
    static std::size_t Utf8Length(std::string_view text, std::size_t i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        std::size_t length = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
        if (c >= 0xF5) length = 0;
        if (length == 0 || i + length > text.size()) return 0;
        for (std::size_t k = 1; k < length; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return 0;
        return length;
    }

    std::string out_;
    std::vector<bool> first_;
    bool after_key_ = false;
};

}  // namespace qxr::site
