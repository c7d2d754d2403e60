/*
 * Reads a proxy's response incrementally, returning from each call how many of the given bytes
 * belong to it, so the caller can keep whatever follows. scan_response walks the header a byte at
 * a time and decides at the end of the status line whether the answer is a refusal. Only for a
 * refusal (or with keep_fields) are chosen lines kept in fields and the header size bounded. After
 * the header is done, body_shape reads those fields to pick the framing, start_body turns it into
 * a BodyScan, and scan_body consumes the body until State::done or State::bad.
 */
#include "tunnel/response.h"

#include "auth/ascii.h"

#include <algorithm>

namespace {

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// The lines a login looks at; every other line of a refusal is passed over.
constexpr std::string_view kept_names[] = {
    "proxy-authenticate", "content-length", "transfer-encoding", "connection", "proxy-connection",
};

// A line that is empty once a trailing carriage return is removed.
bool line_is_empty(const ResponseScan &scan)
{
    // The line feed is never counted, so a CR LF line has length 1 with line_first '\r'.
    return scan.line_length == 0 || (scan.line_length == 1 && scan.line_first == '\r');
}

bool is_http10(const ResponseScan &scan)
{
    // A status line shorter than nine bytes compares unequal and reads as not HTTP/1.0.
    return scan.status_line.compare(0, 9, "HTTP/1.0 ") == 0;
}

void keep_field(ResponseScan &scan)
{
    const std::string_view line = scan.line;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos)
        return;
    const std::string_view name = line.substr(0, colon);
    for (const std::string_view kept : kept_names) {
        if (!equal_ignoring_case(name, kept))
            continue;
        // line_length counts every byte, including those scan.line dropped, so an overlong line is
        // flagged too_large instead of being kept truncated.
        if (scan.line_length > max_kept_line)
            scan.too_large = true;
        else
            scan.fields.push_back({std::string(kept), std::string(trim_blanks(line.substr(colon + 1)))});
        return;
    }
}

void end_line(ResponseScan &scan)
{
    if (scan.in_status_line) {
        // The CR is stripped only when the whole line fit; a truncated line's last kept byte is
        // not the line's last.
        if (scan.line_length <= max_header_line && !scan.status_line.empty() &&
            scan.status_line.back() == '\r')
            scan.status_line.pop_back();
        scan.in_status_line = false;
        // Decided once, at the status line's end; from the next byte on, scan_response counts the
        // header against max_refusal_header and end_line passes lines to keep_field.
        scan.refusal = scan.keep_fields || !status_allows_tunnel(scan.status_line);
    } else if (line_is_empty(scan)) {
        scan.done = true;
    } else if (scan.refusal) {
        keep_field(scan);
    }
    scan.line_length = 0;
    scan.line.clear();
}

bool is_hex(char c, uint64_t &value)
{
    // For example, 'B' lowers to 'b' and gives 11.
    if (is_digit(c))
        value = static_cast<uint64_t>(c - '0');
    else if (ascii_lower(c) >= 'a' && ascii_lower(c) <= 'f')
        value = static_cast<uint64_t>(ascii_lower(c) - 'a' + 10);
    else
        return false;
    return true;
}

void fail_body(BodyScan &scan, BodyFault fault)
{
    scan.state = BodyScan::State::bad;
    scan.fault = fault;
}

bool is_control(char c)
{
    // Tab is allowed inside a chunk extension; other C0 controls and DEL break the framing.
    return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f;
}

// The end of a chunk-size line: the chunk's data follows, or the trailers
// after the last chunk.
void end_size_line(BodyScan &scan)
{
    // A line such as ";x" with no number fails; a size of 0 is the last chunk, so its trailers
    // follow.
    if (!scan.digits)
        fail_body(scan, BodyFault::framing);
    else
        scan.state = scan.left == 0 ? BodyScan::State::trailers : BodyScan::State::chunk_data;
    scan.digits = scan.after_digits = scan.extension = scan.line_cr = false;
}

// One byte of a chunk-size line: hex digits, then optional white space and
// an extension after `;` that is passed over, up to the line's end.
void chunk_size_byte(BodyScan &scan, char c)
{
    uint64_t digit = 0;
    if (c == '\n') {
        end_size_line(scan);
    } else if (scan.line_cr || c == '\r') {
        // After a CR only a LF may come, so any byte here other than LF breaks the line.
        if (scan.line_cr)
            fail_body(scan, BodyFault::framing);
        scan.line_cr = true;
    } else if (scan.extension) {
        if (is_control(c))
            fail_body(scan, BodyFault::framing);
    } else if (!scan.after_digits && is_hex(c, digit)) {
        // For example, "1a" gives 1, then 1 * 16 + 10 = 26; the bound is checked at each digit, so
        // left is at most 1 MiB before the next multiply.
        scan.left = scan.left * 16 + digit;
        scan.digits = true;
        if (scan.left > max_refusal_body)  // also keeps the number from overflowing
            fail_body(scan, BodyFault::too_long);
    } else if (scan.digits && (c == ' ' || c == '\t')) {
        // Once white space follows the number, a further hex digit fails: "1 a" is rejected.
        scan.after_digits = true;
    } else if (scan.digits && c == ';') {
        scan.extension = true;
    } else {
        fail_body(scan, BodyFault::framing);
    }
}

// The line end after a chunk's data: CR LF, or a bare LF.
void chunk_end_byte(BodyScan &scan, char c)
{
    if (c == '\n') {
        scan.state = BodyScan::State::size_line;
        scan.line_cr = false;
    } else if (c == '\r' && !scan.line_cr) {
        scan.line_cr = true;
    } else {
        fail_body(scan, BodyFault::framing);
    }
}

void trailer_byte(BodyScan &scan, char c)
{
    if (c != '\n') {
        if (scan.trailer_line++ == 0)
            scan.trailer_first = c;
        return;
    }
    // Only an empty line (or a lone CR) ends the trailers; other trailer lines are passed over,
    // bounded only by the body's byte count.
    if (scan.trailer_line == 0 || (scan.trailer_line == 1 && scan.trailer_first == '\r'))
        scan.state = BodyScan::State::done;
    scan.trailer_line = 0;
}

}  // namespace

std::size_t scan_response(ResponseScan &scan, std::string_view bytes)
{
    std::size_t used = 0;
    // Stopping at done leaves the bytes after the empty line uncounted, for the body or the
    // tunnel.
    while (used < bytes.size() && !scan.done) {
        const char c = bytes[used++];
        // Only a refusal's header is bounded; a granted tunnel's header may be of any length.
        if (scan.refusal && ++scan.header_length > max_refusal_header) {
            scan.too_large = scan.done = true;
            break;
        }
        if (c == '\n') {
            // An empty first line both is the status line and ends the header.
            if (scan.in_status_line && line_is_empty(scan))
                scan.done = true;
            end_line(scan);
            continue;
        }
        if (scan.line_length == 0)
            scan.line_first = c;
        // Bytes past max_header_line are dropped from status_line, but line_length still counts
        // them.
        if (scan.in_status_line && scan.status_line.size() < max_header_line)
            scan.status_line += c;
        if (scan.refusal && scan.line.size() <= max_kept_line)
            scan.line += c;
        ++scan.line_length;
    }
    return used;
}

bool status_allows_tunnel(std::string_view line)
{
    const int code = status_code(line);
    return code >= 200 && code <= 299;
}

int status_code(std::string_view line)
{
    constexpr std::string_view prefix = "HTTP/";
    if (line.size() < prefix.size() + 3 || line.substr(0, prefix.size()) != prefix)
        return 0;
    std::size_t i = prefix.size();
    if (!is_digit(line[i]) || line[i + 1] != '.' || !is_digit(line[i + 2]))
        return 0;
    i += 3;
    const std::size_t spaces = i;
    // For example, "HTTP/1.1 200 OK": the digits end at index 8, one space moves i to 9, the code
    // is "200", and line[12] is a space, so the result is 200. "HTTP/1.1 2000" yields 0.
    while (i < line.size() && line[i] == ' ')
        ++i;
    if (i == spaces || line.size() - i < 3)
        return 0;
    const std::string_view code = line.substr(i, 3);
    if (!is_digit(code[0]) || !is_digit(code[1]) || !is_digit(code[2]))
        return 0;
    if (line.size() != i + 3 && line[i + 3] != ' ')
        return 0;
    return (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
}

std::vector<std::string> field_values(const ResponseScan &scan, std::string_view name)
{
    std::vector<std::string> values;
    for (const HeaderField &field : scan.fields)
        if (field.name == name)
            values.push_back(field.value);
    return values;
}

bool answer_keeps_connection(const ResponseScan &scan)
{
    bool close = false;
    bool keep_alive = false;
    for (const HeaderField &field : scan.fields) {
        if (field.name != "connection" && field.name != "proxy-connection")
            continue;
        // A close token in either line wins over any keep-alive.
        close = close || list_has_token(field.value, "close");
        keep_alive = keep_alive || list_has_token(field.value, "keep-alive");
    }
    if (close)
        return false;
    // Any status line other than HTTP/1.0, even one that does not parse, keeps the connection
    // unless it says close.
    return is_http10(scan) ? keep_alive : true;
}

BodyShape body_shape(const ResponseScan &scan)
{
    BodyShape shape;
    const std::vector<std::string> codings = field_values(scan, "transfer-encoding");
    const std::vector<std::string> lengths = field_values(scan, "content-length");
    if (!codings.empty()) {
        // An HTTP/1.0 sender can't mean Transfer-Encoding, and one beside
        // Content-Length leaves the end open to two readings.
        if (is_http10(scan) || !lengths.empty()) {
            shape.framing = BodyFraming::faulty;
            return shape;
        }
        // Chunked must be the last coding; anything else ends at the close.
        std::string_view last = codings.back();
        // Only the last Transfer-Encoding line's last item counts: "gzip, chunked" is chunked,
        // while "chunked, gzip" leaves the body ending at the close.
        last = trim_blanks(last.substr(last.rfind(',') == std::string_view::npos ? 0 : last.rfind(',') + 1));
        if (equal_ignoring_case(last, "chunked"))
            shape.framing = BodyFraming::chunked;
        return shape;
    }
    bool seen = false;
    for (const std::string &value : lengths) {
        uint64_t length = 0;
        bool digits = !value.empty();
        for (const char c : value) {
            // digits turns false once length passes 10 MiB before the multiply, so an oversized
            // value is rejected rather than read.
            digits = digits && is_digit(c) && length <= max_refusal_body * 10;
            length = length * 10 + static_cast<uint64_t>(c - '0');
        }
        // Lengths that disagree or don't read leave the end unknown.
        if (!digits || (seen && length != shape.length))
            return BodyShape{};
        shape.framing = BodyFraming::length;
        shape.length = length;
        seen = true;
    }
    return shape;
}

BodyScan start_body(const BodyShape &shape)
{
    BodyScan scan;
    switch (shape.framing) {
    case BodyFraming::chunked:
        scan.state = BodyScan::State::size_line;
        break;
    case BodyFraming::length:
        scan.left = shape.length;
        // A zero length is done at once, and scan_body then consumes nothing.
        scan.state = shape.length == 0 ? BodyScan::State::done : BodyScan::State::fixed;
        // Checked after the state is set, so fail_body's bad state wins.
        if (shape.length > max_refusal_body)
            fail_body(scan, BodyFault::too_long);
        break;
    case BodyFraming::until_close:
        fail_body(scan, BodyFault::no_end);
        break;
    case BodyFraming::faulty:
        fail_body(scan, BodyFault::framing);
        break;
    }
    return scan;
}

std::size_t scan_body(BodyScan &scan, std::string_view bytes)
{
    using State = BodyScan::State;
    std::size_t used = 0;
    while (used < bytes.size() && scan.state != State::done && scan.state != State::bad) {
        if (scan.state == State::fixed || scan.state == State::chunk_data) {
            // Data bytes are taken in bulk, up to what the chunk or body still lacks.
            const uint64_t take = std::min<uint64_t>(scan.left, bytes.size() - used);
            used += static_cast<std::size_t>(take);
            scan.taken += take;
            scan.left -= take;
            // taken counts framing bytes too, so a chunked body's size lines and trailers count
            // toward max_refusal_body.
            if (scan.taken > max_refusal_body)
                fail_body(scan, BodyFault::too_long);
            else if (scan.left == 0)
                scan.state = scan.state == State::fixed ? State::done : State::chunk_end;
            continue;
        }
        const char c = bytes[used++];
        if (++scan.taken > max_refusal_body) {
            fail_body(scan, BodyFault::too_long);
            break;
        }
        if (scan.state == State::size_line)
            chunk_size_byte(scan, c);
        else if (scan.state == State::chunk_end)
            chunk_end_byte(scan, c);
        else
            trailer_byte(scan, c);
    }
    return used;
}
