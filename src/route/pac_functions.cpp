/*
 * The natives and script helpers a PAC script calls, put into a Duktape heap as globals.
 * install_pac_functions binds each C function of the table under its PAC name with a fixed
 * argument count; install_pac_library then compiles and runs an ES5 library of pure string and
 * date helpers, some of which call those natives, so the two must run in that order. The DNS
 * natives call getaddrinfo and block; the address natives read address_target, set through
 * pac_set_address_target. The lookup and matching natives report failure as null, false or an
 * empty string, never as a script error.
 */
#include "route/pac_functions.h"

#include "log/log.h"
#include "route/my_address.h"
#include "route/pac_engine.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

// The natives below are called by the engine, whose errors unwind by
// longjmp past C++ destructors: they keep plain buffers across every call
// into the engine and take their arguments with the calls that never throw.

namespace {

// A host name longer than DNS allows is not looked up at all.
constexpr std::size_t max_host_name = 255;
// alert() is the script's voice in the log: a few short lines an evaluation.
constexpr int max_alerts = 20;
constexpr std::size_t max_alert_length = 200;
// dnsResolveEx's and myIpAddressEx's lists.
constexpr std::size_t max_address_list = 1024;

// Read by myIpAddress and myIpAddressEx; a forked evaluating child sees the value it held at the
// fork.
std::string address_target;
// Counts alert() calls in this process; each evaluation's child starts from the count the parent
// had at the fork.
int alerts = 0;

// The argument as a host name fit to look up, or nullptr.
const char *host_argument(duk_context *ctx, duk_idx_t index)
{
    // duk_get_lstring gives nullptr for any non-string, so numbers, null and objects are refused;
    // the strlen test refuses a string with a NUL inside, such as "a\0b", whose length 3 differs
    // from its strlen 1.
    duk_size_t length = 0;
    const char *host = duk_get_lstring(ctx, index, &length);
    if (host == nullptr || length == 0 || length > max_host_name || std::strlen(host) != length)
        return nullptr;
    return host;
}

// The first address of the family, as text, into out; false when none.
bool resolve_first(const char *host, int family, char *out, std::size_t size)
{
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr)
        return false;
    // The hints fix the family, so the first entry's sockaddr is of that type; `out` must hold
    // that family's text, INET_ADDRSTRLEN for AF_INET.
    const void *address = family == AF_INET
                              ? static_cast<const void *>(&reinterpret_cast<const sockaddr_in *>(found->ai_addr)->sin_addr)
                              : static_cast<const void *>(&reinterpret_cast<const sockaddr_in6 *>(found->ai_addr)->sin6_addr);
    const bool written = inet_ntop(family, address, out, static_cast<socklen_t>(size)) != nullptr;
    freeaddrinfo(found);
    return written;
}

// Every address, IPv6 first, ';'-separated, into out (cut at its size).
void resolve_all(const char *host, char *out, std::size_t size)
{
    // `out` stays empty on a failed lookup, which isResolvableEx reads as false.
    out[0] = '\0';
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) != 0)
        return;
    std::size_t used = 0;
    for (const int family : {AF_INET6, AF_INET})
        for (const addrinfo *entry = found; entry != nullptr; entry = entry->ai_next) {
            if (entry->ai_family != family)
                continue;
            char text[INET6_ADDRSTRLEN];
            const void *address =
                family == AF_INET ? static_cast<const void *>(&reinterpret_cast<const sockaddr_in *>(entry->ai_addr)->sin_addr)
                                  : static_cast<const void *>(&reinterpret_cast<const sockaddr_in6 *>(entry->ai_addr)->sin6_addr);
            if (inet_ntop(family, address, text, sizeof text) == nullptr || std::strstr(out, text) != nullptr)
                continue;
            // snprintf returns the length it wanted; once that reaches the room left, the pass
            // over this family ends, and the next family is still tried with what room remains.
            const int n = snprintf(out + used, size - used, "%s%s", used == 0 ? "" : ";", text);
            if (n < 0 || static_cast<std::size_t>(n) >= size - used)
                break;
            used += static_cast<std::size_t>(n);
        }
    freeaddrinfo(found);
}

duk_ret_t js_dns_resolve(duk_context *ctx)
{
    // The first IPv4 address as text, or null when the argument is unusable or the name does not
    // resolve.
    const char *host = host_argument(ctx, 0);
    char address[INET_ADDRSTRLEN];
    if (host == nullptr || !resolve_first(host, AF_INET, address, sizeof address)) {
        duk_push_null(ctx);
        return 1;
    }
    duk_push_string(ctx, address);
    return 1;
}

duk_ret_t js_dns_resolve_ex(duk_context *ctx)
{
    const char *host = host_argument(ctx, 0);
    char list[max_address_list] = "";
    if (host != nullptr)
        resolve_all(host, list, sizeof list);
    duk_push_string(ctx, list);
    return 1;
}

duk_ret_t js_is_resolvable(duk_context *ctx)
{
    const char *host = host_argument(ctx, 0);
    char address[INET_ADDRSTRLEN];
    // Only IPv4 addresses count here; isResolvableEx counts IPv6 ones too.
    duk_push_boolean(ctx, host != nullptr && resolve_first(host, AF_INET, address, sizeof address));
    return 1;
}

duk_ret_t js_is_resolvable_ex(duk_context *ctx)
{
    const char *host = host_argument(ctx, 0);
    char list[max_address_list] = "";
    if (host != nullptr)
        resolve_all(host, list, sizeof list);
    duk_push_boolean(ctx, list[0] != '\0');
    return 1;
}

// A dotted quad, strictly; nothing else reads as one.
bool dotted_quad(duk_context *ctx, duk_idx_t index, in_addr &address)
{
    const char *text = host_argument(ctx, index);
    return text != nullptr && inet_pton(AF_INET, text, &address) == 1;
}

// isInNet(host, pattern, mask): a host that is no IPv4 address is resolved
// first; null, an unresolvable name or a pattern that is no dotted quad
// give false, never an error.
duk_ret_t js_is_in_net(duk_context *ctx)
{
    in_addr host{};
    in_addr pattern{};
    in_addr mask{};
    // Pattern and mask are checked first, so a bad pattern never costs a DNS lookup.
    if (!dotted_quad(ctx, 1, pattern) || !dotted_quad(ctx, 2, mask)) {
        duk_push_false(ctx);
        return 1;
    }
    if (!dotted_quad(ctx, 0, host)) {
        const char *name = host_argument(ctx, 0);
        char text[INET_ADDRSTRLEN];
        if (name == nullptr || !resolve_first(name, AF_INET, text, sizeof text) ||
            inet_pton(AF_INET, text, &host) != 1) {
            duk_push_false(ctx);
            return 1;
        }
    }
    duk_push_boolean(ctx, (host.s_addr & mask.s_addr) == (pattern.s_addr & mask.s_addr));
    return 1;
}

duk_ret_t js_my_ip_address(duk_context *ctx)
{
    char address[INET6_ADDRSTRLEN];
    {
        // The std::string lives only in this block, so it is destroyed before duk_push_string,
        // which can unwind by longjmp; its text is first copied, cut at the buffer's size, into
        // the stack buffer.
        const std::string found = my_ip_address(address_target);
        snprintf(address, sizeof address, "%s", found.c_str());
    }
    duk_push_string(ctx, address);
    return 1;
}

duk_ret_t js_my_ip_address_ex(duk_context *ctx)
{
    char list[max_address_list];
    {
        // Scoped like myIpAddress's string, for the same reason; the list is cut at
        // max_address_list bytes.
        const std::string found = my_ip_addresses(address_target);
        snprintf(list, sizeof list, "%s", found.c_str());
    }
    duk_push_string(ctx, list);
    return 1;
}

// One pattern element at p: '?', a class "[...]" or "[^...]", or a literal
// byte. Sets `width` to its length in the pattern.
bool element_matches(const char *p, std::size_t left, char c, std::size_t &width)
{
    if (p[0] == '?') {
        width = 1;
        return true;
    }
    // A class needs at least three bytes, as in "[a]"; a ']' directly after '[' or "[^" is a
    // member, not the end, so "[]x]" matches ']' and 'x'.
    if (p[0] == '[' && left > 2) {
        std::size_t i = 1;
        const bool negated = p[1] == '^';
        if (negated)
            ++i;
        bool found = false;
        const std::size_t first = i;
        for (; i < left && (p[i] != ']' || i == first); ++i) {
            // "a-c" is a range only when the byte after '-' is not ']', so "[a-]" matches 'a' and
            // '-'.
            if (i + 2 < left && p[i + 1] == '-' && p[i + 2] != ']') {
                found = found || (c >= p[i] && c <= p[i + 2]);
                i += 2;
            } else {
                found = found || c == p[i];
            }
        }
        if (i < left) {  // a closed class; an open '[' is a literal
            width = i + 1;
            // The width covers the brackets: "[^a-c]" has width 6, and against 'd' found is false
            // and negated true, so it matches.
            return found != negated;
        }
    }
    width = 1;
    return p[0] == c;
}

// A shell glob over the whole text: '*' any run, '?' one byte, classes in
// brackets, everything else literal. The single backtracking point keeps it
// at O(text x pattern), whatever the pattern.
bool glob_match(const char *text, std::size_t text_length, const char *pattern, std::size_t pattern_length)
{
    // `star` holds the pattern position just past the last '*', and star_text the text position
    // that '*' was last extended to.
    std::size_t t = 0;
    std::size_t p = 0;
    std::size_t star = std::string::npos;
    std::size_t star_text = 0;
    while (t < text_length) {
        std::size_t width = 1;
        // "abc" against "*c": the '*' sets star 1, star_text 0; 'a' and then 'b' fail against 'c',
        // each time letting the '*' take one more byte; then 'c' matches, leaving p at 2, the
        // pattern's end.
        if (p < pattern_length && pattern[p] == '*') {
            star = ++p;
            star_text = t;
        } else if (p < pattern_length && element_matches(pattern + p, pattern_length - p, text[t], width)) {
            p += width;
            ++t;
        } else if (star != std::string::npos) {
            p = star;
            t = ++star_text;
        } else {
            return false;
        }
    }
    // With the text used up, only trailing '*'s may remain, so "" matches "*" but not "?".
    while (p < pattern_length && pattern[p] == '*')
        ++p;
    return p == pattern_length;
}

duk_ret_t js_sh_exp_match(duk_context *ctx)
{
    duk_size_t text_length = 0;
    duk_size_t pattern_length = 0;
    const char *text = duk_get_lstring(ctx, 0, &text_length);
    const char *pattern = duk_get_lstring(ctx, 1, &pattern_length);
    // The engine's lengths are used, so NUL bytes in either string are compared like any other; a
    // non-string argument gives false.
    duk_push_boolean(ctx, text != nullptr && pattern != nullptr && glob_match(text, text_length, pattern, pattern_length));
    return 1;
}

duk_ret_t js_alert(duk_context *ctx)
{
    // Past the cap, further calls are dropped without a word.
    if (alerts >= max_alerts)
        return 0;
    ++alerts;
    char message[max_alert_length + 1];
    // duk_safe_to_string turns any value into text, catching an error its conversion raises, and
    // snprintf cuts it at 200 bytes; the escaped copy lives in an inner block so it is gone before
    // control returns to the engine.
    snprintf(message, sizeof message, "%s", duk_safe_to_string(ctx, 0));
    {
        const std::string escaped = escape_for_log(message);
        log_msg("PAC alert: %s", escaped.c_str());
    }
    return 0;
}

// `arguments` becomes the function's fixed nargs, so Duktape pads missing arguments with undefined
// and drops extras: isInNet always sees three.
struct Native {
    const char *name;
    duk_c_function function;
    duk_idx_t arguments;
};

constexpr Native natives[] = {
    {"dnsResolve", js_dns_resolve, 1},         {"dnsResolveEx", js_dns_resolve_ex, 1},
    {"isResolvable", js_is_resolvable, 1},     {"isResolvableEx", js_is_resolvable_ex, 1},
    {"isInNet", js_is_in_net, 3},              {"myIpAddress", js_my_ip_address, 0},
    {"myIpAddressEx", js_my_ip_address_ex, 0}, {"shExpMatch", js_sh_exp_match, 2},
    {"alert", js_alert, 1},
};

// The helpers whose definitions are pure string and date arithmetic. ES5,
// as the engine is.
constexpr const char library[] = R"JS(
function isPlainHostName(host) { return String(host).indexOf('.') < 0; }
function dnsDomainIs(host, domain) {
  host = String(host); domain = String(domain);
  return host.length >= domain.length && host.substring(host.length - domain.length) === domain;
}
function localHostOrDomainIs(host, hostdom) {
  host = String(host); hostdom = String(hostdom);
  return host === hostdom || (host.indexOf('.') < 0 && hostdom.split('.')[0] === host);
}
function dnsDomainLevels(host) { return String(host).split('.').length - 1; }
function convert_addr(ipaddr) {
  var b = String(ipaddr).split('.');
  return ((b[0] << 24) | (b[1] << 16) | (b[2] << 8) | (b[3] << 0)) >>> 0;
}
function getClientVersion() { return '1.0'; }
function isInNetEx(ip, prefix) {
  var p = String(prefix).split('/');
  if (p.length !== 2 || String(ip).indexOf(':') >= 0 || p[0].indexOf(':') >= 0) return false;
  var bits = Number(p[1]);
  if (!(bits >= 0 && bits <= 32) || p[1] === '') return false;
  var mask = bits === 0 ? '0.0.0.0' : [24, 16, 8, 0].map(function (s) {
    return (((0xffffffff << (32 - bits)) >>> 0) >>> s) & 255; }).join('.');
  return isInNet(ip, p[0], mask);
}
var __pac = {
  days: ['SUN', 'MON', 'TUE', 'WED', 'THU', 'FRI', 'SAT'],
  months: ['JAN', 'FEB', 'MAR', 'APR', 'MAY', 'JUN', 'JUL', 'AUG', 'SEP', 'OCT', 'NOV', 'DEC'],
  args: function (list) {
    var a = Array.prototype.slice.call(list), gmt = a.length > 0 && a[a.length - 1] === 'GMT';
    if (gmt) a.pop();
    var d = new Date();
    return { a: a, now: gmt ?
      { wd: d.getUTCDay(), d: d.getUTCDate(), m: d.getUTCMonth() + 1, y: d.getUTCFullYear(),
        s: d.getUTCHours() * 3600 + d.getUTCMinutes() * 60 + d.getUTCSeconds() } :
      { wd: d.getDay(), d: d.getDate(), m: d.getMonth() + 1, y: d.getFullYear(),
        s: d.getHours() * 3600 + d.getMinutes() * 60 + d.getSeconds() } };
  },
  within: function (now, start, end, endInclusive) {
    if (start <= end) return now >= start && (endInclusive ? now <= end : now < end);
    return now >= start || (endInclusive ? now <= end : now < end);
  }
};
function weekdayRange() {
  var r = __pac.args(arguments), a = r.a;
  var w1 = __pac.days.indexOf(a[0]), w2 = a.length > 1 ? __pac.days.indexOf(a[1]) : w1;
  if (a.length < 1 || a.length > 2 || w1 < 0 || w2 < 0) return false;
  return __pac.within(r.now.wd, w1, w2, true);
}
function timeRange() {
  var r = __pac.args(arguments), a = r.a, n = a.length, start, end;
  for (var i = 0; i < n; i++) if (typeof a[i] !== 'number') return false;
  if (n === 1) { start = a[0] * 3600; end = start + 3600; }
  else if (n === 2) { start = a[0] * 3600; end = a[0] === a[1] ? start + 3600 : a[1] * 3600; }
  else if (n === 4) { start = a[0] * 3600 + a[1] * 60; end = a[2] * 3600 + a[3] * 60 + 60; }
  else if (n === 6) { start = a[0] * 3600 + a[1] * 60 + a[2]; end = a[3] * 3600 + a[4] * 60 + a[5] + 1; }
  else return false;
  return __pac.within(r.now.s, start, end > 86400 ? end - 86400 : end, false);
}
function dateRange() {
  var r = __pac.args(arguments), a = r.a, f = [];
  if (a.length < 1 || a.length > 6) return false;
  for (var i = 0; i < a.length; i++) {
    var m = __pac.months.indexOf(a[i]);
    if (m >= 0) f.push({ k: 'm', v: m + 1 });
    else if (typeof a[i] === 'number') f.push({ k: a[i] > 31 ? 'y' : 'd', v: a[i] });
    else return false;
  }
  var now = r.now;
  function key(fields) {
    var k = 0;
    for (var j = 0; j < fields.length; j++)
      k += fields[j].k === 'y' ? fields[j].v * 10000 : fields[j].k === 'm' ? fields[j].v * 100 : fields[j].v;
    return k;
  }
  function nowKey(fields) {
    var k = 0;
    for (var j = 0; j < fields.length; j++)
      k += fields[j].k === 'y' ? now.y * 10000 : fields[j].k === 'm' ? now.m * 100 : now.d;
    return k;
  }
  var half = f.length / 2, ranged = f.length % 2 === 0;
  for (var h = 0; ranged && h < half; h++) ranged = f[h].k === f[h + half].k;
  if (ranged) {
    var first = f.slice(0, half), last = f.slice(half);
    return __pac.within(nowKey(first), key(first), key(last), true);
  }
  return nowKey(f) === key(f);
}
)JS";

// Compiled as global code named "pac-functions" and run in the heap's global scope, so each
// function declaration becomes a global; a throw from duk_call is caught by the caller's
// duk_safe_call.
duk_ret_t run_library(duk_context *ctx, void *)
{
    // sizeof counts the array's terminating NUL, which is left out.
    duk_push_lstring(ctx, library, sizeof library - 1);
    duk_push_string(ctx, "pac-functions");
    duk_compile(ctx, 0);
    duk_call(ctx, 0);
    duk_pop(ctx);
    return 0;
}

}  // namespace

void pac_set_address_target(const std::string &numeric_address)
{
    address_target = numeric_address;
}

void install_pac_functions(duk_context *ctx)
{
    // create_heap calls this inside duk_safe_call, because pushing a function and putting a global
    // can throw.
    for (const Native &native : natives) {
        duk_push_c_function(ctx, native.function, native.arguments);
        duk_put_global_string(ctx, native.name);
    }
}

std::string install_pac_library(duk_context *ctx)
{
    // Whatever the outcome, duk_safe_call leaves one value, the error on failure, which is turned
    // to text and popped, so the stack ends as it began.
    if (duk_safe_call(ctx, run_library, nullptr, 0, 1) != DUK_EXEC_SUCCESS) {
        std::string why = std::string("the PAC functions could not be defined: ") + duk_safe_to_string(ctx, -1);
        duk_pop(ctx);
        return why;
    }
    duk_pop(ctx);
    return "";
}
