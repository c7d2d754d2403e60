// What one PAC costs: compiling it (once per change, in the server), one
// evaluation of the compiled PAC (in a child process, per connection), and
// one uncached evaluation (a fresh engine, compile and call).
//   pac_cost PAC_FILE HOST PORT [COUNT]
#include "route/pac_engine.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

double microseconds_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 4) {
        fputs("usage: pac_cost PAC_FILE HOST PORT [COUNT]\n", stderr);
        return 2;
    }
    std::ifstream file(argv[1]);
    std::stringstream text;
    text << file.rdbuf();
    const std::string source = text.str();
    const std::string host = argv[2];
    const std::string url = "https://" + host + ":" + argv[3] + "/";
    const int count = argc > 4 ? atoi(argv[4]) : 200;
    double compile = 0, cached = 0, uncached = 0;
    std::string answer;
    for (int i = 0; i < count; ++i) {
        Clock::time_point start = Clock::now();
        if (!pac_compile(source, "bench.pac").empty())
            return 1;
        compile += microseconds_since(start);
        start = Clock::now();
        const PacVerdict verdict = pac_evaluate(url, host);
        cached += microseconds_since(start);
        answer = verdict.answer;
        start = Clock::now();
        pac_compile(source, "bench.pac");
        pac_evaluate(url, host);
        uncached += microseconds_since(start);
    }
    printf("answer %s\n", answer.c_str());
    printf("compile %.0f us, evaluation of the compiled PAC (child process) %.0f us, uncached %.0f us (means of %d)\n",
           compile / count, cached / count, uncached / count, count);
    return 0;
}
