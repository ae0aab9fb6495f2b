/*
 * Reads a request's key out of its header field and hashes what the request asks for, so that a
 * reused key can be checked against its first payment. The parser trims the field, then lets the
 * first character choose between the quoted and the bare form. Either path ends in a filled key or
 * in a refusal carrying its reason. The fingerprint is computed apart from the key, and the two
 * share no state.
 */
#include "relay/idempotency_key.hpp"

#include <openssl/evp.h>

#include <cstring>

namespace relay {
namespace {

// Holds whether char is signed or not: a byte of 0x80 or more is either negative or above 0x7e.
constexpr bool printable(char c) {
    return c >= 0x20 && c <= 0x7e;
}

constexpr bool isSpace(char c) {
    return c == ' ' || c == '\t';
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    return text;
}

// The reason is kept as a view, so callers must pass text that outlives the result, as string
// literals do.
KeyParse invalid(std::string_view why) {
    KeyParse parse;
    parse.kind = KeyParse::Kind::invalid;
    parse.why = why;
    return parse;
}

constexpr std::string_view tooLong = "the Idempotency-Key is longer than 255 characters";
constexpr std::string_view empty = "the Idempotency-Key is empty";

}  // namespace

KeyParse parseIdempotencyKey(std::optional<std::string_view> field) {
    // A missing field is absent, but a present and blank one is invalid.
    if (!field) return {};
    const auto text = trimmed(*field);
    KeyParse parse;
    parse.kind = KeyParse::Kind::key;
    if (!text.empty() && text.front() == '"') {
        // An sf-string: nothing after its closing quote, or it is a list or has parameters.
        std::size_t i = 1;
        for (;; ++i) {
            if (i == text.size())
                return invalid("the Idempotency-Key's quoted string is not closed");
            const char c = text[i];
            if (c == '"') break;
            if (!printable(c)) {
                return invalid("the Idempotency-Key holds a character that is not printable ASCII");
            }
            if (c == '\\') {
                // Steps onto the escaped character, so the push below stores it and an escaped
                // quote cannot end the string: "a\"b" gives a"b.
                if (++i == text.size() || (text[i] != '"' && text[i] != '\\')) {
                    return invalid(
                        "the Idempotency-Key's quoted string has an escape other than "
                        "\\\" or \\\\");
                }
            }
            // Checked before it grows: the key never takes more than its bound.
            if (parse.key.size() == idempotencyKeyLimit) return invalid(tooLong);
            parse.key.push_back(text[i]);
        }
        if (i + 1 != text.size()) {
            return invalid(
                "the Idempotency-Key is not one quoted string: send one key, with "
                "nothing after it");
        }
        if (parse.key.empty()) return invalid(empty);
        return parse;
    }
    if (text.empty()) return invalid(empty);
    if (text.size() > idempotencyKeyLimit) return invalid(tooLong);
    for (const char c : text) {
        // Space counts as printable, so it is refused by name; only inner ones are left after
        // trimming.
        if (!printable(c) || c == ' ') {
            return invalid(
                "the Idempotency-Key holds a character that is not printable ASCII: "
                "quote a key that has spaces");
        }
        if (c == ',' || c == '"' || c == '\\' || c == ';') {
            return invalid("the Idempotency-Key is not one key: quote a key that has , ; \" or \\");
        }
    }
    parse.key.assign(text);
    return parse;
}

Fingerprint paymentFingerprint(std::string_view method, std::string_view target,
                               std::string_view body) {
    Fingerprint digest{};
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    if (!context) return digest;
    const auto feed = [context](std::string_view part) {
        const std::uint64_t size = part.size();
        unsigned char length[8];
        // Most significant byte first, in a fixed width: 258 ends in bytes 1, 2. Changing this
        // layout, or the order of the parts below, would make retries of stored payments read as
        // mismatches.
        for (int i = 0; i < 8; ++i) length[i] = static_cast<unsigned char>(size >> (8 * (7 - i)));
        EVP_DigestUpdate(context, length, sizeof length);
        EVP_DigestUpdate(context, part.data(), part.size());
    };
    if (EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1) {
        feed(method);
        feed(target);
        feed(body);
        unsigned int size = 0;
        EVP_DigestFinal_ex(context, digest.data(), &size);
    }
    EVP_MD_CTX_free(context);
    return digest;
}

}  // namespace relay
