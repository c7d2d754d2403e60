// Example Corp. proxy auto-configuration
// Maintained by Network Engineering; changes go through the change board.
// Last change: 2026-11-02 (added the Zurich office range, moved CDN traffic to the cloud proxies)
//
// Rules, in order:
//   1. plain host names and internal domains go DIRECT
//   2. private and office address ranges go DIRECT
//   3. blocked categories go to the filtering proxy only (no fallback)
//   4. SSH and other non-web ports go through the tunnel proxies
//   5. cloud and SaaS traffic goes through the cloud proxies
//   6. everything else goes through the main proxies, balanced by host

var PROXY_MAIN_A = "PROXY @PROXY1@";
var PROXY_MAIN_B = "PROXY @PROXY2@";
var PROXY_CLOUD = "PROXY @PROXY2@; PROXY @PROXY1@";
var PROXY_TUNNEL = "PROXY @PROXY1@; PROXY @PROXY2@";
var PROXY_FILTER = "PROXY @PROXY2@";
var DIRECT_ONLY = "DIRECT";

var internalDomains = [
    ".corp.example",
    ".intranet.example",
    ".hr.example.net",
    ".wiki.example.org",
    ".build.example.com",
    ".git.example.com",
    ".jira.example.com",
    ".ci.example.com",
    ".ldap.corp.example",
    ".mail.corp.example",
    ".sharepoint.example.com",
    ".payroll.example.net",
    ".vault.example.com",
    ".registry.example.com",
    ".artifacts.example.com",
    ".grafana.example.com",
    ".kibana.example.com",
    ".sso.example.com",
    ".vpn.example.com",
    ".print.corp.example",
    ".files.corp.example",
    ".time.corp.example",
    ".dev.example.com",
    ".staging.example.com",
    ".qa.example.com",
    ".uat.example.com",
    ".lab.example.com",
    ".nexus.example.com",
    ".sonar.example.com",
    ".confluence.example.com"
];

var bypassPatterns = [
    "*.local",
    "*.lan",
    "*.home.arpa",
    "*.internal",
    "*.svc.cluster.local",
    "10.*",
    "192.168.*",
    "172.16.*",
    "172.17.*",
    "172.18.*",
    "172.19.*",
    "172.2?.*",
    "172.30.*",
    "172.31.*",
    "127.*",
    "localhost",
    "*.corp.example",
    "*.intranet.example",
    "metadata.google.internal",
    "169.254.*"
];

var cloudPatterns = [
    "*.amazonaws.com",
    "*.cloudfront.net",
    "*.azure.com",
    "*.windows.net",
    "*.microsoftonline.com",
    "*.office.com",
    "*.office365.com",
    "*.sharepoint.com",
    "*.live.com",
    "*.googleapis.com",
    "*.gstatic.com",
    "*.github.com",
    "github.com",
    "*.githubusercontent.com",
    "*.docker.io",
    "*.docker.com",
    "*.npmjs.org",
    "*.pypi.org",
    "pypi.org",
    "*.pythonhosted.org",
    "*.debian.org",
    "*.ubuntu.com",
    "*.slack.com",
    "*.zoom.us",
    "*.salesforce.com",
    "*.okta.com",
    "*.atlassian.net",
    "*.atlassian.com",
    "*.cloudflare.com",
    "*.akamaihd.net",
    "*.fastly.net",
    "*.apple.com",
    "*.icloud.com",
    "*.mozilla.org",
    "*.mozilla.net",
    "*.firefox.com",
    "*.google.com",
    "*.youtube.com",
    "*.ytimg.com",
    "*.gitlab.com",
    "gitlab.com",
    "*.bitbucket.org",
    "*.jetbrains.com",
    "*.visualstudio.com",
    "*.vsassets.io",
    "*.nuget.org",
    "*.maven.org",
    "*.gradle.org",
    "*.rubygems.org"
];

var blockedPatterns = [
    "*.torrent.example",
    "*.warez.example",
    "*.casino.example",
    "*.malware.example",
    "*.phish.example"
];

// Office networks: [network, mask, site]
var officeNets = [
    ["10.0.0.0", "255.0.0.0", "global"],
    ["172.16.0.0", "255.240.0.0", "dc"],
    ["192.168.0.0", "255.255.0.0", "home"],
    ["198.51.100.0", "255.255.255.0", "zurich"],
    ["203.0.113.0", "255.255.255.0", "london"],
    ["100.64.0.0", "255.192.0.0", "cgnat-vpn"]
];

var tunnelPorts = { 22: true, 2222: true, 3389: true, 5900: true, 9418: true };

function inList(host, list) {
    for (var i = 0; i < list.length; i++) {
        if (dnsDomainIs(host, list[i]) || host === list[i].substring(1)) {
            return true;
        }
    }
    return false;
}

function matchesAny(host, patterns) {
    for (var i = 0; i < patterns.length; i++) {
        if (shExpMatch(host, patterns[i])) {
            return true;
        }
    }
    return false;
}

function isIpLiteral(host) {
    return /^\d{1,3}(\.\d{1,3}){3}$/.test(host);
}

function inOfficeNet(ip) {
    if (!ip) {
        return false;
    }
    for (var i = 0; i < officeNets.length; i++) {
        if (isInNet(ip, officeNets[i][0], officeNets[i][1])) {
            return true;
        }
    }
    return false;
}

function portOf(url) {
    var m = url.match(/^[a-z]+:\/\/(\[[^\]]*\]|[^\/:]*)(:(\d+))?\//);
    if (m && m[3]) {
        return parseInt(m[3], 10);
    }
    return url.substring(0, 6) === "https:" ? 443 : 80;
}

// Spread the main proxies by host, so one site's sessions stay on one proxy.
function balanced(host) {
    var sum = 0;
    for (var i = 0; i < host.length; i++) {
        sum = (sum * 31 + host.charCodeAt(i)) % 65521;
    }
    return sum % 2 === 0 ? PROXY_MAIN_A + "; " + PROXY_MAIN_B : PROXY_MAIN_B + "; " + PROXY_MAIN_A;
}

function maintenanceWindow() {
    // The cloud proxies are patched on the first Sunday of a month, 02:00-04:00 UTC.
    return weekdayRange("SUN", "GMT") && dateRange(1, 7, "GMT") && timeRange(2, 4, "GMT");
}

function FindProxyForURL(url, host) {
    host = host.toLowerCase();

    // 1. plain names and internal domains
    if (isPlainHostName(host) || inList(host, internalDomains)) {
        return DIRECT_ONLY;
    }
    if (localHostOrDomainIs(host, "intranet.corp.example")) {
        return DIRECT_ONLY;
    }

    // 2. address ranges, without a lookup where the pattern already decides
    if (matchesAny(host, bypassPatterns)) {
        return DIRECT_ONLY;
    }
    if (isIpLiteral(host) && inOfficeNet(host)) {
        return DIRECT_ONLY;
    }

    // 3. blocked categories: the filtering proxy, which answers with its block page
    if (matchesAny(host, blockedPatterns)) {
        return PROXY_FILTER;
    }

    // 4. tunnels for SSH, RDP, VNC and git
    var port = portOf(url);
    if (tunnelPorts[port]) {
        return PROXY_TUNNEL;
    }

    // 5. cloud and SaaS
    if (matchesAny(host, cloudPatterns)) {
        if (maintenanceWindow()) {
            return PROXY_MAIN_A + "; " + PROXY_MAIN_B;
        }
        return PROXY_CLOUD;
    }

    // Sites that need a fixed egress address.
    switch (host) {
    case "bank.example":
    case "tax.example":
    case "partner-portal.example":
    case "supplier.example":
    case "payments.example":
    case "customs.example":
    case "insurer.example":
    case "notary.example":
        return PROXY_MAIN_A;
    default:
        break;
    }

    // Hosts that resolve inside the office ranges are ours, wherever they are named.
    if (dnsDomainLevels(host) <= 2 && shExpMatch(host, "*.test")) {
        var ip = dnsResolve(host);
        if (inOfficeNet(ip)) {
            return DIRECT_ONLY;
        }
    }

    // 6. everything else
    return balanced(host);
}
