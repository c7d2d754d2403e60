// One client connection's login with the proxy: which scheme answers a 407,
// and the Proxy-Authorization value of the next request. Nothing here touches
// a socket; the handshake sends what this decides.
#pragma once

#include "auth/challenge.h"
#include "auth/gssapi.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct Login {
    enum class Step { none, basic, kerberos, ntlm_negotiate, ntlm_authenticate, digest };
    Step step = Step::none;
    std::string proxy_host;          // as written: Kerberos asks for a ticket to HTTP@proxy_host
    std::string ntlm_scheme;         // "NTLM" or "Negotiate": the name NTLM's messages go under
    bool ntlm_renamed = false;       // the first message was sent again under the other name
    bool digest_retried = false;     // a stale nonce has had its one retry
    bool kerberos_tried = false;     // a first Kerberos token was asked for
    KerberosLogin kerberos;
    std::vector<std::string> tried;  // what was sent, in order, for the log
    std::string failure;             // why the login can't go on
};

// The login's next move on a 407: a choice made from the login's state, the
// settings and the challenges alone, so that it can be looked at before
// anything is sent.
struct LoginChoice {
    enum class Move {
        kerberos_start,     // a first Kerberos token (none may come: then choose again)
        kerberos_continue,  // the next token, for the proxy's (challenge)
        ntlm_negotiate,     // NTLM's first message, under ntlm_scheme
        ntlm_authenticate,  // the answer to NTLM's challenge (challenge)
        digest,             // the answer to this Digest challenge
        basic,              // the configured credential
        fail,               // nothing more to send: failure says why
    };
    Move move = Move::fail;
    const Challenge *challenge = nullptr;
    const char *ntlm_scheme = "";
    const char *failure = "";
};
LoginChoice choose_answer(const Login &login, const std::vector<Challenge> &challenges);

// Whether the connection a 407 came on can carry the answer, and if not,
// why: the login's texts tell the proxy closing it from tarnwick giving it up.
enum class Carrier {
    kept,         // its body was read whole and the proxy keeps it
    closed,       // the proxy closes it, or closed it during the body
    no_end,       // the body has no end that can be found before the close
    too_long,     // the body is longer than is read
    bad_framing,  // the body's framing is faulty or contradicts itself
};

// How a round that the handshake ended went: the login gives the reason its
// words.
enum class RoundEnd {
    closed,            // the proxy closed (or reset) the connection without an answer
    late,              // the login's time ran out first
    too_large,         // the proxy's answer is past the bounds
    too_many_rounds,   // the requests per client are spent
    reconnects_spent,  // the new connections per client are spent
    no_connection,     // a new connection to the proxy could not be opened
};

// The reason for the log's "proxy offers" line when the handshake ends the
// login; `carrier` is how the last answer's connection stood.
const char *round_failure(const Login &login, RoundEnd end, Carrier carrier = Carrier::kept);

// True when the first request is the plain one (with the Basic credential
// when `auth` is set), as under `auth-scheme any` and `basic`.
bool first_request_is_plain(Login &login);

// The Proxy-Authorization value of a pinned scheme's first request; "" when
// it carries none (Digest needs the proxy's challenge first). nullopt when
// no login can be made (no Kerberos token and no auth line), with the reason
// in login.failure.
std::optional<std::string> first_authorization(Login &login);

// True when a 407 may be answered at all: not under `auth-scheme basic`.
bool login_answers_refusals();

// The value that answers the 407's challenges, for the request to `target`
// (host:port), on the connection the challenge came on when `carrier` is
// kept, else on a new one. nullopt when the login can't go on, with the
// reason in login.failure.
std::optional<std::string> answer_challenges(Login &login, const std::vector<Challenge> &challenges,
                                             Carrier carrier, std::string_view target);

// True when the request in flight is bound to its connection: NTLM's answer
// to its challenge, or a Kerberos token (which a proxy must not see twice).
bool login_needs_same_connection(const Login &login);

// Ends the login: frees what the Kerberos library holds for it.
void end_login(Login &login);

// The longest offered-schemes text the log shows; a longer one is cut at a
// name and marked.
inline constexpr std::size_t max_offered_text = 256;

// "NTLM, Basic": the schemes the challenges name, each once, in order, at
// most max_offered_text bytes; " (cut)" follows when names were left out
// here or by the parser (`cut`).
std::string offered_schemes(const std::vector<Challenge> &challenges, bool cut = false);
