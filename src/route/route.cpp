/*
 * Chooses the hops for each connection and tries them in turn. route_for takes the PAC's verdict,
 * kept per PAC hash, lower-cased host and port, or else the proxy line. It adds a DIRECT hop for
 * `fallback direct` and moves proxies lately unreachable to the end. open_route walks that list,
 * stopping at the first hop that does not report unreachable. Without `pac` or `fallback` it keeps
 * the lone proxy's road. check_route_settings trims settings.pac, so it should run before
 * start_routes or prepare_single_route read it.
 */
#include "route/route.h"

#include "config/settings.h"
#include "log/log.h"
#include "process/paths.h"
#include "route/answer_cache.h"
#include "route/direct.h"
#include "route/pac_engine.h"
#include "route/pac_fetch.h"
#include "route/pac_source.h"
#include "route/unreachable.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {

// A lone DIRECT hop has nothing to pass on to, but still no system-long wait.
constexpr int lone_direct_seconds = 30;

// What start_pac or load_pac_once said of the PAC, for the banner and the verbose line.
std::string pac_description;
bool verbose = false;
// The PAC's verdict for this connection is one kept from moments ago.
bool answer_kept = false;

// Presence suffices: check_route_settings ends the process for any fallback value other than
// direct.
bool fallback_direct()
{
    return settings.fallback.has_value();
}

// ASCII only and locale-free, so "Example.ORG" and "example.org" share one cache entry and one PAC
// argument.
std::string lower_ascii(std::string text)
{
    for (char &c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// What browsers pass for an https URL: path "/", the default port left out,
// an IPv6 host in brackets there and bare in `host`.
std::string pac_url_for(const std::string &host, int32_t port)
{
    const std::string name = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return port == 443 ? "https://" + name + "/" : "https://" + name + ":" + std::to_string(port) + "/";
}

std::string target_text(const std::string &host, int32_t port)
{
    return escape_for_log(connect_target(host, port));
}

// The route while no PAC answers: the `proxy` line, when there is one.
std::vector<Hop> fallback_hops()
{
    std::vector<Hop> hops;
    // With no complete proxy line this is empty, and route_for may add only the fallback DIRECT
    // hop.
    if (proxy_complete())
        hops.push_back(Hop{false, *settings.proxy_host, settings.proxy_port});
    return hops;
}

std::string fallback_origin()
{
    return proxy_complete() ? "proxy line" : "no proxy line";
}

// The PAC's hops, or nullopt (logged) when it gave none to use.
std::optional<std::vector<Hop>> pac_hops(const std::string &host, int32_t port)
{
    const std::string name = lower_ascii(host);
    // The PAC's hash is part of the key, so a verdict from an earlier PAC text is never looked up
    // for the current one.
    const std::optional<PacVerdict> kept = kept_verdict(pac_version(), name, port);
    const PacVerdict verdict = kept ? *kept : pac_evaluate(pac_url_for(name, port), name);
    if (!kept)
        keep_verdict(pac_version(), name, port, verdict);
    else
        answer_kept = true;
    // A failed verdict is kept too, so a repeat within the cache's life logs the same failure
    // marked "(kept)".
    if (!verdict.ok) {
        log_msg("PAC failed for %s: %s%s; using the fallback route", target_text(host, port).c_str(),
                escape_for_log(verdict.error).c_str(), kept ? " (kept)" : "");
        return std::nullopt;
    }
    // An evaluation with no answer is treated as a single DIRECT hop.
    if (verdict.no_answer)
        return std::vector<Hop>{Hop{true, "", 0}};
    const ParsedAnswer parsed = parse_pac_answer(verdict.answer);
    for (const std::string &line : parsed.skipped)
        log_msg("%s", line.c_str());
    if (parsed.hops.empty()) {
        // Only the first 200 characters are quoted, which bounds the log line for a long answer.
        const std::string quoted = "\"" + escape_for_log(verdict.answer.substr(0, 200)) + "\"";
        log_msg("PAC answer for %s has no usable hop: %s; using the fallback route", target_text(host, port).c_str(),
                quoted.c_str());
        return std::nullopt;
    }
    return parsed.hops;
}

bool has_direct(const std::vector<Hop> &hops)
{
    for (const Hop &hop : hops)
        if (hop.direct)
            return true;
    return false;
}

TunnelResult try_direct(const std::string &host, int32_t port, bool alone)
{
    // Alone, DIRECT gets 30 seconds; with other hops, the failover bound of 5 seconds lets the
    // next hop have its turn.
    TunnelResult result = open_direct_connection(host, port, alone ? lone_direct_seconds : failover_connect_seconds);
    if (result.end == TunnelEnd::open)
        log_msg("direct connection to %s (%s) established, no proxy", target_text(host, port).c_str(),
                escape_for_log(result.reason).c_str());
    return result;
}

TunnelResult try_proxy(int client_in, const Hop &hop, const std::string &host, int32_t port, bool alone)
{
    if (verbose)
        log_msg("trying %s", describe_hop(hop).c_str());
    const ProxyHop proxy{hop.host, hop.port, alone ? 0 : failover_connect_seconds};
    TunnelResult result = open_proxy_connection(client_in, proxy, host, port);
    // This record is what reachable_first later uses to move the hop last.
    if (result.end == TunnelEnd::unreachable)
        note_unreachable(hop);
    else
        note_reachable(hop);
    return result;
}

// The lone `proxy` line's road, line for line as it has always been.
TunnelResult open_lone_proxy(int client_in, const std::string &host, int32_t port)
{
    if (verbose)
        log_msg("route to %s (proxy line): %s", target_text(host, port).c_str(),
                describe_route(fallback_hops()).c_str());
    const TunnelResult tunnel = open_proxy_connection(client_in, configured_proxy(), host, port);
    // An fd of 0 marks a tunnel that did not open.
    if (tunnel.fd == 0)
        log_msg("handle_client() can't open proxy connection");
    return tunnel;
}

std::string pac_form_error()
{
    return "pac must be an http:// URL or an absolute path: " + escape_for_log(*settings.pac);
}

std::string trimmed(std::string value)
{
    // Only trailing blanks and CR are dropped; leading ones stay.
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r'))
        value.pop_back();
    return value;
}

}  // namespace

void check_route_settings()
{
    if (settings.fallback && trimmed(*settings.fallback) != "direct") {
        fprintf(stderr, "fallback must be direct: %s\n", escape_for_log(*settings.fallback).c_str());
        exit(1);
    }
    if (!settings.pac)
        return;
    // The trimmed value is written back, so every later use of settings.pac sees it.
    settings.pac = trimmed(*settings.pac);
    const bool url = parse_pac_url(*settings.pac).has_value();
    if (!url && settings.pac->compare(0, 1, "/") != 0) {
        fprintf(stderr, "%s\n", pac_form_error().c_str());
        exit(1);
    }
    if (!pac_engine_built()) {
        fprintf(stderr, "pac %s: this tarnwick was built without the PAC engine (Duktape), so it can't use a PAC\n",
                escape_for_log(*settings.pac).c_str());
        exit(1);
    }
}

bool routes_configured()
{
    return settings.pac.has_value() || settings.fallback.has_value();
}

void start_routes()
{
    if (settings.pac)
        pac_description = start_pac();
}

void log_route_banner()
{
    if (settings.pac)
        log_msg("  pac      %s (%s)", escape_for_log(*settings.pac).c_str(), escape_for_log(pac_description).c_str());
    if (settings.fallback)
        log_msg("  fallback direct");
}

void prepare_single_route()
{
    // With only a lone proxy line, nothing needs preparing: open_route takes open_lone_proxy.
    if (!routes_configured())
        return;
    // The kept PAC and the unreachable proxies live in the run directory;
    // without it a tunnel still goes, only less informed.
    if (!prepare_run_dir())
        return;
    if (settings.pac) {
        pac_description = load_pac_once();
        if (verbose)
            log_msg("pac %s (%s)", escape_for_log(*settings.pac).c_str(), escape_for_log(pac_description).c_str());
    }
}

void set_route_verbose()
{
    verbose = true;
}

Route route_for(const std::string &host, int32_t port)
{
    Route route;
    std::optional<std::vector<Hop>> from_pac;
    // Without a compiled PAC the route comes from the proxy line, as when the PAC gives no usable
    // hop.
    if (pac_compiled())
        from_pac = pac_hops(host, port);
    if (from_pac) {
        route.hops = *from_pac;
        route.origin = pac_origin() + (answer_kept ? ", answer kept" : "");
    } else {
        route.hops = fallback_hops();
        route.origin = settings.pac ? "no PAC answer; " + fallback_origin() : fallback_origin();
    }
    // The added DIRECT hop goes after every PAC or proxy hop. It is not added when a DIRECT hop is
    // already there.
    if (fallback_direct() && !has_direct(route.hops)) {
        route.hops.push_back(Hop{true, "", 0});
        route.origin += ", fallback direct";
    }
    int moved = 0;
    // moved counts the hops reachable_first put last. Its count goes into the origin text, for
    // example ", 2 unreachable lately tried last".
    route.hops = reachable_first(route.hops, moved);
    if (moved > 0)
        route.origin += ", " + std::to_string(moved) + " unreachable lately tried last";
    return route;
}

TunnelResult open_route(int client_in, const std::string &host, int32_t port)
{
    if (!routes_configured())
        return open_lone_proxy(client_in, host, port);
    const Route route = route_for(host, port);
    log_msg("route to %s (%s): %s", target_text(host, port).c_str(), escape_for_log(route.origin).c_str(),
            describe_route(route.hops).c_str());
    TunnelResult result;
    result.reason = "no hop to try";
    // This is decided after the fallback and the reordering, so a single hop gets the longer
    // waits.
    const bool alone = route.hops.size() == 1;
    for (std::size_t i = 0; i < route.hops.size(); ++i) {
        const Hop &hop = route.hops[i];
        result = hop.direct ? try_direct(host, port, alone) : try_proxy(client_in, hop, host, port, alone);
        // Success or any failure other than unreachable ends the walk; only unreachable passes to
        // the next hop.
        if (result.end != TunnelEnd::unreachable)
            return result;
        const bool last = i + 1 == route.hops.size();
        log_msg("%s unreachable: %s; %s", describe_hop(hop).c_str(), escape_for_log(result.reason).c_str(),
                last ? "no hop left" : ("trying " + describe_hop(route.hops[i + 1])).c_str());
    }
    log_msg("no tunnel to %s: no hop of its route could be reached", target_text(host, port).c_str());
    // This is reached when every hop was unreachable or when there were none. In the second case
    // the reason stays "no hop to try".
    result.fd = 0;
    result.end = TunnelEnd::unreachable;
    return result;
}
