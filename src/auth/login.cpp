/*
 * Decides, from a login's step, the settings and a 407's challenges, which Proxy-Authorization
 * value goes next, and builds it. choose_answer picks a LoginChoice from the step: a fresh or
 * Basic login chooses a scheme afresh, while later steps only continue or refuse.
 * answer_challenges then carries the move out, updating step, tried and failure in the shared
 * Login. first_authorization and first_request_is_plain shape the request before any 407, and
 * end_login frees the Kerberos context once the login is over.
 */
#include "auth/login.h"

#include "auth/digest.h"
#include "auth/ntlm.h"
#include "auth/random.h"
#include "auth/wipe.h"
#include "config/settings.h"
#include "log/log.h"

#include <array>

namespace {

// Header scheme names; choose_after_ntlm_negotiate compares login.ntlm_scheme with ntlm_name by
// content to pick the other one.
constexpr const char *ntlm_name = "NTLM";
constexpr const char *negotiate_name = "Negotiate";
// Appended by offered_schemes after the last name kept, so the result may run six bytes past
// max_offered_text.
constexpr std::string_view cut_mark = " (cut)";

using Move = LoginChoice::Move;

// Returns a pointer into `challenges` for the first match by scheme_is; a LoginChoice holding it
// is only usable while that vector lives unchanged.
const Challenge *find_scheme(const std::vector<Challenge> &challenges, std::string_view name)
{
    for (const Challenge &challenge : challenges)
        if (scheme_is(challenge, name))
            return &challenge;
    return nullptr;
}

// SHA-256 before MD5; among equals, the proxy's order.
int digest_strength(const Challenge &challenge)
{
    // An algorithm digest_algorithm does not recognise scores 0, so strongest_digest never picks
    // that challenge; MD5 or MD5-sess scores 1.
    const std::optional<DigestAlgorithm> algorithm = digest_algorithm(challenge);
    if (!algorithm)
        return 0;
    return *algorithm == DigestAlgorithm::sha256 || *algorithm == DigestAlgorithm::sha256_sess ? 2 : 1;
}

const Challenge *strongest_digest(const std::vector<Challenge> &challenges)
{
    const Challenge *best = nullptr;
    // The strict comparison keeps the earliest of equal strength: for MD5, SHA-256, SHA-256 the
    // first SHA-256 is chosen.
    for (const Challenge &challenge : challenges)
        if (scheme_is(challenge, "Digest") && digest_strength(challenge) > 0 &&
            (best == nullptr || digest_strength(challenge) > digest_strength(*best)))
            best = &challenge;
    return best;
}

bool allows(AuthScheme scheme)
{
    // Under `any` every scheme passes; otherwise only the pinned one does.
    return settings.auth_scheme == AuthScheme::any || settings.auth_scheme == scheme;
}

// NTLM may go inside Negotiate also where Negotiate is pinned: that is how
// Windows clients without a ticket answer it.
bool allows_ntlm_as_negotiate()
{
    return allows(AuthScheme::ntlm) || settings.auth_scheme == AuthScheme::negotiate;
}

// Moves other than fail carry no reason, so failure stays "".
LoginChoice choice(Move move, const Challenge *challenge = nullptr, const char *ntlm_scheme = "")
{
    return LoginChoice{move, challenge, ntlm_scheme, ""};
}

// A default LoginChoice's move is Move::fail, so only the reason needs setting.
LoginChoice refusal(const char *why)
{
    LoginChoice c;
    c.failure = why;
    return c;
}

// The first answer to the proxy's challenges: the strongest scheme it offers
// that this login may use.
LoginChoice choose_scheme(const Login &login, const std::vector<Challenge> &challenges)
{
    // Kerberos comes first and needs no auth line; kerberos_tried keeps a failed start from being
    // chosen again, which lets answer_challenges fall through to the schemes below.
    if (allows(AuthScheme::negotiate) && !login.kerberos_tried && find_scheme(challenges, negotiate_name) != nullptr)
        return choice(Move::kerberos_start);
    // Every scheme below answers with the configured credential, so none can go on without it.
    if (!settings.auth)
        return refusal("no auth line in the config");
    // NTLM under its own name is preferred to NTLM wrapped in Negotiate.
    if (allows(AuthScheme::ntlm) && find_scheme(challenges, ntlm_name) != nullptr)
        return choice(Move::ntlm_negotiate, nullptr, ntlm_name);
    if (allows_ntlm_as_negotiate() && find_scheme(challenges, negotiate_name) != nullptr)
        return choice(Move::ntlm_negotiate, nullptr, negotiate_name);
    if (const Challenge *digest = strongest_digest(challenges); digest != nullptr && allows(AuthScheme::digest))
        return choice(Move::digest, digest);
    // Pinned Basic answers a 407 only under a PAC (login_answers_refusals).
    const bool basic_allowed = settings.auth_scheme == AuthScheme::any || settings.auth_scheme == AuthScheme::basic;
    // A login already at the Basic step has had its credential refused; sending it again would
    // only repeat the refusal.
    if (basic_allowed && find_scheme(challenges, "Basic") != nullptr)
        return login.step == Login::Step::basic ? refusal("credentials refused") : choice(Move::basic);
    // The reason names the pinned scheme; under `any` the generic text is used.
    switch (settings.auth_scheme) {
    case AuthScheme::basic:
        return refusal("auth-scheme basic allows none of them");
    case AuthScheme::ntlm:
        return refusal("auth-scheme ntlm allows none of them");
    case AuthScheme::negotiate:
        return refusal("auth-scheme negotiate allows none of them");
    case AuthScheme::digest:
        return refusal("auth-scheme digest allows none of them");
    default:
        return refusal("no scheme tarnwick can answer");
    }
}

// After NTLM's first message: its challenge, or, where the proxy knows NTLM
// only inside Negotiate (or the reverse), the first message once more under
// the name it offers.
LoginChoice choose_after_ntlm_negotiate(const Login &login, const std::vector<Challenge> &challenges)
{
    // A token68 under the name the first message went with is the NTLM challenge. A bare challenge
    // under that name is refused rather than renamed.
    const Challenge *mine = find_scheme(challenges, login.ntlm_scheme);
    if (mine != nullptr && !mine->token68.empty())
        return choice(Move::ntlm_authenticate, mine);
    const char *other = login.ntlm_scheme == ntlm_name ? negotiate_name : ntlm_name;
    // ntlm_renamed is set once ntlm_negotiate runs on a login already at that step, so the switch
    // happens at most once. Sent as "NTLM", the proxy offers only "Negotiate": the message is
    // resent under Negotiate; if it then offers only "NTLM", the login is refused.
    if (mine == nullptr && !login.ntlm_renamed && find_scheme(challenges, other) != nullptr)
        return choice(Move::ntlm_negotiate, nullptr, other);
    return refusal("the proxy sent no NTLM challenge");
}

// After our Digest answer only a stale nonce gets another try.
LoginChoice choose_after_digest(const Login &login, const std::vector<Challenge> &challenges)
{
    const Challenge *challenge = strongest_digest(challenges);
    // digest_retried is set by digest_answer on the second Digest in a row, so a stale nonce gets
    // exactly one retry.
    if (challenge == nullptr || !digest_stale(*challenge) || login.digest_retried)
        return refusal("credentials refused");
    return choice(Move::digest, challenge);
}

// After our Kerberos token: a token of the proxy's continues the login; a
// bare Negotiate is its refusal.
LoginChoice choose_after_kerberos(const std::vector<Challenge> &challenges)
{
    const Challenge *negotiate = find_scheme(challenges, negotiate_name);
    if (negotiate == nullptr || negotiate->token68.empty())
        return refusal("the proxy refused the Kerberos ticket");
    return choice(Move::kerberos_continue, negotiate);
}

std::optional<std::string> fail(Login &login, const char *why)
{
    // Returns nullopt so callers can write `return fail(...)`; the reason is copied into
    // login.failure.
    login.failure = why;
    return std::nullopt;
}

// Why an answer bound to its connection can't be sent: the proxy's doing,
// or tarnwick's, which gives up a connection whose body it can't get past.
const char *lost_carrier(Carrier carrier, bool kerberos)
{
    // Callers check for kept first, so kept and closed both reach the texts for a proxy that
    // closed.
    switch (carrier) {
    case Carrier::no_end:
        return "the challenge's body has no end to find, so its connection can't be kept";
    case Carrier::too_long:
        return "the challenge's body is over 1 MiB, so its connection can't be kept";
    case Carrier::bad_framing:
        return "the challenge's body is framed faultily, so its connection can't be kept";
    case Carrier::kept:
    case Carrier::closed:
        break;
    }
    return kerberos ? "the proxy closed the connection during the Kerberos login"
                    : "the proxy closed the connection after its NTLM challenge";
}

std::string ntlm_negotiate(Login &login, const char *name)
{
    // Sending again from this step means the message goes out under the other name.
    if (login.step == Login::Step::ntlm_negotiate)
        login.ntlm_renamed = true;
    login.step = Login::Step::ntlm_negotiate;
    login.ntlm_scheme = name;
    // tried shows "NTLM" once, even when the first message is sent under both names.
    if (login.tried.empty() || login.tried.back() != "NTLM")
        login.tried.push_back("NTLM");
    return std::string(name) + " " + base64_encode(ntlm_negotiate_message());
}

std::optional<std::string> ntlm_authenticate(Login &login, const Challenge &challenge, Carrier carrier)
{
    const std::optional<std::string> message = base64_decode(challenge.token68);
    const std::optional<NtlmChallenge> decoded =
        message ? decode_ntlm_challenge(*message) : std::optional<NtlmChallenge>{};
    // A malformed challenge is reported ahead of a lost connection, since it could not be answered
    // on any connection.
    if (!decoded)
        return fail(login, "malformed NTLM challenge");
    if (carrier != Carrier::kept)
        return fail(login, lost_carrier(carrier, false));
    std::array<uint8_t, 8> client_challenge{};
    if (!random_bytes(client_challenge.data(), client_challenge.size()))
        return fail(login, "no random bytes for the NTLM answer");
    NtlmUser user = ntlm_user(settings.auth ? std::string_view(*settings.auth) : std::string_view());
    const std::string answer = ntlm_authenticate_message(*decoded, user, filetime_now(), client_challenge);
    // The password copy is wiped before the length check, so it is cleared whether or not an
    // answer came out.
    wipe(user.password);
    // An empty message is how ntlm_authenticate_message reports a credential too long to encode.
    if (answer.empty())
        return fail(login, "the auth line is too long for NTLM");
    login.step = Login::Step::ntlm_authenticate;
    return login.ntlm_scheme + " " + base64_encode(answer);
}

std::optional<std::string> digest_answer(Login &login, const Challenge &challenge, std::string_view target)
{
    const std::optional<std::string> cnonce = digest_cnonce();
    if (!cnonce)
        return fail(login, "no random bytes for the Digest answer");
    // A retry after a stale nonce sets digest_retried without adding a second "Digest" to tried.
    if (login.step == Login::Step::digest)
        login.digest_retried = true;
    else
        login.tried.push_back("Digest");
    login.step = Login::Step::digest;
    const AuthValue credentials =
        split_auth_value(settings.auth ? std::string_view(*settings.auth) : std::string_view());
    return digest_authorization(challenge, credentials.user, credentials.password, target, *cnonce);
}

std::string basic_answer(Login &login)
{
    login.step = Login::Step::basic;
    login.tried.push_back("Basic");
    // Without an auth_token the value is the bare "Basic ".
    return "Basic " + settings.auth_token.value_or("");
}

// Kerberos names the proxy's service after its host name; an address finds
// no such service, so the user is told before the library says "not found".
void warn_about_address(std::string_view host)
{
    // Only a warning: the login still asks the library, whose own error then follows in the log.
    if (host_is_ip_address(host))
        log_msg("Kerberos needs the proxy's host name, not the address %s", escape_for_log(host).c_str());
}

// The user's first Kerberos token for the proxy, or nullopt when none can
// be made (no library, no ticket, no such service), with the library's words
// in the log: the next scheme may then follow.
std::optional<std::string> kerberos_start(Login &login)
{
    // Set before asking, so even a failed start is never repeated for this login.
    login.kerberos_tried = true;
    const std::string &host = login.proxy_host;
    warn_about_address(host);
    std::string error;
    const std::optional<std::string> token = kerberos_token(login.kerberos, host, "", error);
    // An empty first token counts as none, because the proxy needs something to check. step and
    // tried change only on success, so a failure leaves the login as it was.
    if (!token || token->empty()) {
        log_msg("no Kerberos token for HTTP@%s: %s", escape_for_log(host).c_str(),
                escape_for_log(error.empty() ? "the library gave none" : error).c_str());
        return std::nullopt;
    }
    login.step = Login::Step::kerberos;
    login.tried.push_back("Kerberos");
    return "Negotiate " + base64_encode(*token);
}

std::optional<std::string> kerberos_continue(Login &login, const Challenge &negotiate, Carrier carrier)
{
    const std::optional<std::string> input = base64_decode(negotiate.token68);
    if (!input)
        return fail(login, "malformed Negotiate token");
    // A Kerberos token is bound to its connection, so it is never resent on a new one.
    if (carrier != Carrier::kept)
        return fail(login, lost_carrier(carrier, true));
    std::string error;
    const std::optional<std::string> token = kerberos_token(login.kerberos, login.proxy_host, *input, error);
    // The proxy still answered 407 with a token; with nothing more to send, the login counts as
    // refused.
    if (!token || token->empty()) {
        log_msg("Kerberos: %s", escape_for_log(error.empty() ? "the library has nothing more to send" : error).c_str());
        return fail(login, "the proxy refused the Kerberos ticket");
    }
    return "Negotiate " + base64_encode(*token);
}

}  // namespace

LoginChoice choose_answer(const Login &login, const std::vector<Challenge> &challenges)
{
    // ntlm_authenticate has no next step, and Basic goes back to choose_scheme, which refuses a
    // second Basic.
    switch (login.step) {
    case Login::Step::kerberos:
        return choose_after_kerberos(challenges);
    case Login::Step::ntlm_negotiate:
        return choose_after_ntlm_negotiate(login, challenges);
    case Login::Step::ntlm_authenticate:
        return refusal("credentials refused");
    case Login::Step::digest:
        return choose_after_digest(login, challenges);
    case Login::Step::none:
    case Login::Step::basic:
        break;
    }
    return choose_scheme(login, challenges);
}

std::optional<std::string> answer_challenges(Login &login, const std::vector<Challenge> &challenges,
                                             Carrier carrier, std::string_view target)
{
    // Only a failed kerberos_start loops, and it sets kerberos_tried, so the second pass never
    // chooses Kerberos again: at most two passes.
    for (;;) {
        const LoginChoice c = choose_answer(login, challenges);
        switch (c.move) {
        case Move::kerberos_start:
            if (std::optional<std::string> token = kerberos_start(login))
                return token;
            continue;  // no ticket: the next scheme may answer
        case Move::kerberos_continue:
            // choice() sets challenge for the continue, authenticate and digest moves, so the
            // dereference has a target.
            return kerberos_continue(login, *c.challenge, carrier);
        case Move::ntlm_negotiate:
            return ntlm_negotiate(login, c.ntlm_scheme);
        case Move::ntlm_authenticate:
            return ntlm_authenticate(login, *c.challenge, carrier);
        case Move::digest:
            return digest_answer(login, *c.challenge, target);
        case Move::basic:
            return basic_answer(login);
        case Move::fail:
            return fail(login, c.failure);
        }
    }
}

const char *round_failure(const Login &login, RoundEnd end, Carrier carrier)
{
    switch (end) {
    case RoundEnd::closed:
        // A close is blamed on the login's step only where the answer was bound to that
        // connection.
        if (login.step == Login::Step::kerberos)
            return "the proxy closed the connection during the Kerberos login";
        return login.step == Login::Step::ntlm_authenticate ? "the proxy closed the connection after its NTLM challenge"
                                                            : "the proxy closed the connection between rounds";
    case RoundEnd::late:
        return "no answer within 30 seconds";
    case RoundEnd::too_large:
        return "the proxy's answer is too large";
    case RoundEnd::too_many_rounds:
        return "too many rounds";
    case RoundEnd::reconnects_spent:
        // A proxy that kept closing is told apart from connections this side opened anew.
        return carrier == Carrier::closed ? "the proxy closed the connection too often"
                                          : "too many new connections";
    case RoundEnd::no_connection:
        break;
    }
    return "no new connection to the proxy";
}

bool first_request_is_plain(Login &login)
{
    // Also true under `any` or `basic` without credentials: the first request then goes out with
    // no Proxy-Authorization.
    if (settings.auth_scheme != AuthScheme::any && settings.auth_scheme != AuthScheme::basic)
        return false;
    // A PAC may name proxies the user never named: Basic, which shows the
    // password, goes only where a 407 asks for it.
    if (settings.auth_token && !settings.pac) {
        // Recording the Basic step makes a later 407 refuse instead of sending the same credential
        // again.
        login.step = Login::Step::basic;
        login.tried.push_back("Basic");
    }
    return true;
}

std::optional<std::string> first_authorization(Login &login)
{
    // Pinned NTLM sends its first message at once; Digest, Basic and `any` send no value.
    if (settings.auth_scheme == AuthScheme::ntlm)
        return ntlm_negotiate(login, ntlm_name);
    if (settings.auth_scheme != AuthScheme::negotiate)
        return "";
    // A failed Kerberos start sets no failure; the reason is already in the log, and NTLM inside
    // Negotiate follows when there is an auth line.
    if (std::optional<std::string> token = kerberos_start(login))
        return token;
    if (!settings.auth)
        return fail(login, "no Kerberos token, and no auth line for NTLM");
    return ntlm_negotiate(login, negotiate_name);
}

// Pinned Basic without a PAC sent its credential on the first request, so a 407 is final.
bool login_answers_refusals()
{
    // Under a PAC, Basic waits for the 407 that asks for it.
    return settings.auth_scheme != AuthScheme::basic || settings.pac.has_value();
}

bool login_needs_same_connection(const Login &login)
{
    // These steps' requests carry a token or answer that belongs to the connection the challenge
    // came on.
    return login.step == Login::Step::ntlm_authenticate || login.step == Login::Step::kerberos;
}

void end_login(Login &login)
{
    // kerberos_end resets the KerberosLogin whether or not a context was made.
    kerberos_end(login.kerberos);
}

std::string offered_schemes(const std::vector<Challenge> &challenges, bool cut)
{
    std::vector<std::string_view> names;
    std::string text;
    // Duplicates are found by exact, case-sensitive comparison, quadratic in the names kept;
    // challenges is read in order.
    for (const Challenge &challenge : challenges) {
        bool seen = false;
        for (const std::string_view name : names)
            seen = seen || name == challenge.scheme;
        if (seen)
            continue;
        const std::string_view separator = text.empty() ? "" : ", ";
        // The limit counts the separator too: with 250 bytes kept, ", Basic" would make 257, over
        // 256, so the list stops there and is marked cut.
        if (text.size() + separator.size() + challenge.scheme.size() > max_offered_text) {
            cut = true;
            break;
        }
        names.push_back(challenge.scheme);
        text += separator;
        text += challenge.scheme;
    }
    return cut ? text + std::string(cut_mark) : text;
}
