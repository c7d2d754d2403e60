// The login's choice on a 407, made from its state and the challenges
// alone: no socket, no message made.
#include "auth/login.h"
#include "config/settings.h"

#include <gtest/gtest.h>

namespace {

using Move = LoginChoice::Move;
using Step = Login::Step;

// One row of the table: the login's state before the 407, the challenges offered, and the move and
// detail the choice must yield.
struct ChoiceCase {
    const char *name;
    AuthScheme pinned;
    Step step;
    std::vector<std::string> offered;  // the Proxy-Authenticate values
    Move move;
    std::string detail;  // NTLM's name, the nonce of the Digest answered, or the failure
    // Defaults to true so the rows skip Kerberos; only the first row clears it and so expects
    // kerberos_start.
    bool kerberos_tried = true;
    // The "NTLM renamed" row keeps this at NTLM while only Negotiate is offered, and expects the
    // negotiate to go out again under Negotiate.
    std::string ntlm_scheme = "NTLM";  // the name NTLM's first message went under
};

// Reduces a choice to the one string a row can state: the failure text, the nonce of the answered
// Digest challenge ("?" if it has none), or else the NTLM scheme name.
std::string detail(const LoginChoice &c) {
    if (c.move == Move::fail)
        return c.failure;
    if (c.move == Move::digest)
        return std::string(challenge_param(*c.challenge, "nonce").value_or("?"));
    return c.ntlm_scheme;
}

TEST(LoginChoice, FollowsTheStateAndTheOffer) {
    const std::string digest = "Digest realm=\"r\", nonce=\"md5\"";
    // Same realm as `digest` but another nonce and SHA-256, so the "stronger Digest" row can tell
    // by the nonce "sha" which challenge was answered.
    const std::string sha = "Digest realm=\"r\", nonce=\"sha\", algorithm=SHA-256";
    const ChoiceCase cases[] = {
        {"Kerberos first", AuthScheme::any, Step::basic, {"NTLM", "Negotiate"}, Move::kerberos_start, "", false},
        {"NTLM before Digest", AuthScheme::any, Step::basic, {digest, "Negotiate", "NTLM"}, Move::ntlm_negotiate,
         "NTLM"},
        {"only Negotiate", AuthScheme::any, Step::basic, {"Negotiate", "Basic realm=\"r\""}, Move::ntlm_negotiate,
         "Negotiate"},
        {"the stronger Digest", AuthScheme::any, Step::basic, {digest, sha, "Basic realm=\"r\""}, Move::digest, "sha"},
        {"Basic once", AuthScheme::any, Step::none, {"Basic realm=\"r\""}, Move::basic, ""},
        {"Basic refused", AuthScheme::any, Step::basic, {"Basic realm=\"r\""}, Move::fail, "credentials refused"},
        {"pinned Digest", AuthScheme::digest, Step::none, {"NTLM", "Basic realm=\"r\""}, Move::fail,
         "auth-scheme digest allows none of them"},
        {"NTLM's challenge", AuthScheme::any, Step::ntlm_negotiate, {"NTLM TlRMTVNTUAACAAAA"}, Move::ntlm_authenticate,
         ""},
        {"NTLM renamed", AuthScheme::ntlm, Step::ntlm_negotiate, {"Negotiate"}, Move::ntlm_negotiate, "Negotiate"},
        {"no challenge", AuthScheme::ntlm, Step::ntlm_negotiate, {"NTLM"}, Move::fail,
         "the proxy sent no NTLM challenge"},
        {"stale nonce", AuthScheme::any, Step::digest, {digest + ", stale=true"}, Move::digest, "md5"},
        {"Digest refused", AuthScheme::any, Step::digest, {digest}, Move::fail, "credentials refused"},
        {"Kerberos refused", AuthScheme::any, Step::kerberos, {"Negotiate"}, Move::fail,
         "the proxy refused the Kerberos ticket"},
    };
    for (const ChoiceCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts from cleared settings, so a pinned scheme or credential from the row
        // before cannot carry over.
        clear_settings();
        settings.auth = "CORP\\alice:secret";
        settings.auth_token = base64_encode(*settings.auth);
        settings.auth_scheme = c.pinned;
        // A fresh Login per row, with only the fields the choice reads taken from the row.
        Login login;
        login.step = c.step;
        login.kerberos_tried = c.kerberos_tried;
        login.ntlm_scheme = c.ntlm_scheme;
        const std::vector<Challenge> challenges = parse_challenges(c.offered);
        const LoginChoice choice = choose_answer(login, challenges);
        EXPECT_EQ(choice.move, c.move);
        // These two moves carry no detail to compare, so their rows leave it empty.
        if (choice.move != Move::ntlm_authenticate && choice.move != Move::kerberos_start) {
            EXPECT_EQ(detail(choice), c.detail);
        }
    }
}

}  // namespace
