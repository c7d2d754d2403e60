// The challenges of a 407's Proxy-Authenticate values (RFC 9110 11.2-11.3,
// 5.6). The proxy chose every byte: anything that does not fit the grammar is
// passed over, one list element at a time, and the rest is still read.
#include "auth/challenge.h"

#include "auth/ascii.h"

#include <cstring>

namespace {

bool is_tchar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           (c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

bool is_token68_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           (c != '\0' && std::strchr("-._~+/", c) != nullptr);
}

void skip_space(std::string_view &text)
{
    while (!text.empty() && is_ows(text.front()))
        text.remove_prefix(1);
}

// The leading token of `text`, which is left holding what follows it.
std::string_view take_token(std::string_view &text)
{
    std::size_t n = 0;
    while (n < text.size() && is_tchar(text[n]))
        ++n;
    const std::string_view token = text.substr(0, n);
    text.remove_prefix(n);
    return token;
}

// The next list element of a value, trimmed; `rest` is left after its
// comma. Commas inside quoted strings don't split. Every value starts
// outside quotes, so that a quote left open by one line cannot swallow the
// challenges of the next.
std::string_view next_element(std::string_view &rest)
{
    bool quoted = false;
    bool escaped = false;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        const char c = rest[i];
        if (escaped)
            escaped = false;
        else if (quoted && c == '\\')
            escaped = true;
        else if (c == '"')
            quoted = !quoted;
        else if (c == ',' && !quoted) {
            const std::string_view element = trim_blanks(rest.substr(0, i));
            rest.remove_prefix(i + 1);
            return element;
        }
    }
    const std::string_view element = trim_blanks(rest);
    rest = {};
    return element;
}

// A quoted-string at the front of `text`, its quoted-pairs resolved. Control
// bytes are refused: a value such as Digest's opaque goes back to the proxy
// in our next request, and must not be able to carry a line break or a NUL.
std::optional<std::string> take_quoted(std::string_view &text)
{
    if (text.empty() || text.front() != '"')
        return std::nullopt;
    std::string value;
    for (std::size_t i = 1; i < text.size(); ++i) {
        char c = text[i];
        if (c == '"') {
            text.remove_prefix(i + 1);
            return value;
        }
        if (c == '\\') {
            if (++i == text.size())
                break;
            c = text[i];
        }
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f)
            return std::nullopt;
        value += c;
    }
    return std::nullopt;
}

// `text` as a whole is `token BWS "=" BWS (token / quoted-string)`.
std::optional<std::pair<std::string, std::string>> parse_param(std::string_view text)
{
    std::string name(take_token(text));
    skip_space(text);
    if (name.empty() || text.empty() || text.front() != '=')
        return std::nullopt;
    text.remove_prefix(1);
    skip_space(text);
    std::optional<std::string> value;
    if (!text.empty() && text.front() == '"')
        value = take_quoted(text);
    else if (const std::string_view token = take_token(text); !token.empty())
        value = std::string(token);
    if (!value || !trim_blanks(text).empty())
        return std::nullopt;
    for (char &c : name)
        c = ascii_lower(c);
    return std::pair{std::move(name), std::move(*value)};
}

// `[A-Za-z0-9-._~+/]+ =*`, the whole of `text`.
bool is_token68(std::string_view text)
{
    std::size_t n = 0;
    while (n < text.size() && is_token68_char(text[n]))
        ++n;
    if (n == 0)
        return false;
    while (n < text.size() && text[n] == '=')
        ++n;
    return n == text.size();
}

// Parameters past the bound are passed over: no real challenge comes near
// it, and the check for a repeated name stays short.
void add_param(Challenge &challenge, std::pair<std::string, std::string> param)
{
    if (challenge.params.size() >= max_challenge_params)
        return;
    for (const auto &[name, value] : challenge.params)
        if (name == param.first)
            return;
    challenge.params.push_back(std::move(param));
}

// One list element: the start of a challenge (`scheme`, `scheme token68`,
// `scheme param`) or a further parameter of the challenge before it. A
// challenge past the bound is not read, nor its parameters; `cut` says so.
void read_element(std::string_view element, std::vector<Challenge> &challenges, bool &cut)
{
    std::string_view rest = element;
    const std::string_view name = take_token(rest);
    std::string_view after = rest;
    skip_space(after);
    if (name.empty())
        return;
    if (!after.empty() && after.front() == '=') {
        // A token68 stands alone: parameters after one have nothing to belong to.
        if (cut || challenges.empty() || !challenges.back().token68.empty())
            return;
        if (auto param = parse_param(element))
            add_param(challenges.back(), std::move(*param));
        return;
    }
    if (!rest.empty() && !is_ows(rest.front()))
        return;
    if (challenges.size() >= max_challenges) {
        cut = true;
        return;
    }
    Challenge challenge;
    challenge.scheme = std::string(name);
    if (is_token68(after))
        challenge.token68 = std::string(after);
    else if (auto param = parse_param(after))
        add_param(challenge, std::move(*param));
    challenges.push_back(std::move(challenge));
}

}  // namespace

std::vector<Challenge> parse_challenges(const std::vector<std::string> &values, bool *cut)
{
    // The lines of a repeated header are one list (RFC 9110 5.3): a parameter
    // at the start of a line still belongs to the challenge before it.
    std::vector<Challenge> challenges;
    bool left_out = false;
    for (const std::string &value : values) {
        for (std::string_view rest = value; !rest.empty();) {
            const std::string_view element = next_element(rest);
            if (!element.empty())
                read_element(element, challenges, left_out);
        }
    }
    if (cut != nullptr)
        *cut = left_out;
    return challenges;
}
