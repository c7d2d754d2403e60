#include "route/pac_engine.h"

#include "log/log.h"
#include "route/pac_functions.h"
#include "route/read_whole.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "duktape.h"

namespace {

using Clock = std::chrono::steady_clock;

// An evaluation's bounds: the time includes the DNS helpers, which block.
constexpr std::chrono::seconds evaluation_time{5};
// A backstop should the parent's kill not come: the child ends itself.
constexpr unsigned evaluation_alarm_seconds = 7;
constexpr std::size_t memory_cap = 64 * 1024 * 1024;
// An answer longer than this is no list of proxies.
constexpr std::size_t max_answer = 64 * 1024;

// The allocator's book: realloc is not told the old size, so every block
// carries it in a header of its own, aligned for anything.
struct Memory {
    std::size_t used = 0;
    bool armed = false;  // the cap applies once the heap exists
};
union BlockHeader {
    std::size_t size;
    std::max_align_t align;
};

Memory memory;
duk_context *heap = nullptr;
bool compiled = false;

void *pac_alloc(void *udata, duk_size_t size)
{
    Memory &m = *static_cast<Memory *>(udata);
    if (m.armed && (size > memory_cap || m.used + size > memory_cap))
        return nullptr;
    auto *block = static_cast<BlockHeader *>(malloc(sizeof(BlockHeader) + size));
    if (block == nullptr)
        return nullptr;
    block->size = size;
    m.used += size;
    return block + 1;
}

void pac_free(void *udata, void *pointer)
{
    if (pointer == nullptr)
        return;
    Memory &m = *static_cast<Memory *>(udata);
    BlockHeader *block = static_cast<BlockHeader *>(pointer) - 1;
    m.used -= block->size;
    free(block);
}

void *pac_realloc(void *udata, void *pointer, duk_size_t size)
{
    if (pointer == nullptr)
        return pac_alloc(udata, size);
    if (size == 0) {
        pac_free(udata, pointer);
        return nullptr;
    }
    Memory &m = *static_cast<Memory *>(udata);
    BlockHeader *block = static_cast<BlockHeader *>(pointer) - 1;
    const std::size_t old_size = block->size;
    if (m.armed && size > old_size && (size > memory_cap || m.used - old_size + size > memory_cap))
        return nullptr;
    auto *grown = static_cast<BlockHeader *>(realloc(block, sizeof(BlockHeader) + size));
    if (grown == nullptr)
        return nullptr;
    grown->size = size;
    m.used = m.used - old_size + size;
    return grown + 1;
}

// Where an evaluating child writes its verdict; -1 in every other process.
int verdict_fd = -1;

void write_whole(int fd, const char *data, std::size_t length)
{
    while (length > 0) {
        const ssize_t n = write(fd, data, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        data += n;
        length -= static_cast<std::size_t>(n);
    }
}

// Only an error outside every protected call gets here: in an evaluating
// child that ends the evaluation; anywhere else it is a fault of ours.
[[noreturn]] void pac_fatal(void *, const char *message)
{
    if (verdict_fd >= 0) {
        const std::string line = std::string("Efatal engine error: ") + (message != nullptr ? message : "");
        write_whole(verdict_fd, line.data(), line.size());
        _exit(3);
    }
    log_msg("PAC engine fatal error: %s", escape_for_log(message != nullptr ? message : "").c_str());
    abort();
}

// "SyntaxError: parse error (line 3)": the engine's message, and its line
// when it gave one. Leaves the stack as it found it.
std::string error_text(duk_context *ctx, duk_idx_t index)
{
    std::string text = duk_safe_to_string(ctx, index);
    index = duk_normalize_index(ctx, index);
    if (duk_is_object(ctx, index)) {
        duk_get_prop_string(ctx, index, "lineNumber");
        if (duk_is_number(ctx, -1))
            text += " (line " + std::to_string(static_cast<long>(duk_get_int(ctx, -1))) + ")";
        duk_pop(ctx);
    }
    return text;
}

duk_ret_t install_functions_safely(duk_context *ctx, void *)
{
    install_pac_functions(ctx);
    return 0;
}

void destroy_heap()
{
    if (heap != nullptr)
        duk_destroy_heap(heap);
    heap = nullptr;
    compiled = false;
    memory.armed = false;
}

// A fresh heap with the PAC functions and nothing else of ours.
std::string create_heap()
{
    destroy_heap();
    heap = duk_create_heap(pac_alloc, pac_realloc, pac_free, &memory, pac_fatal);
    if (heap == nullptr)
        return "the PAC engine could not start";
    memory.armed = true;
    if (duk_safe_call(heap, install_functions_safely, nullptr, 0, 1) != DUK_EXEC_SUCCESS) {
        const std::string why = "the PAC functions could not be defined: " + error_text(heap, -1);
        destroy_heap();
        return why;
    }
    duk_pop(heap);
    return install_pac_library(heap);
}

// The child's side: runs the PAC's global code, then the entry point, and
// writes 'A' and the answer, 'N' for null or undefined, or 'E' and why.
[[noreturn]] void evaluate_in_child(int fd, const std::string &url, const std::string &host)
{
    verdict_fd = fd;
    signal(SIGALRM, SIG_DFL);
    alarm(evaluation_alarm_seconds);
    duk_context *ctx = heap;
    std::string verdict;
    duk_push_heap_stash(ctx);
    duk_get_prop_string(ctx, -1, "pac");
    if (duk_pcall(ctx, 0) != DUK_EXEC_SUCCESS) {
        verdict = "EPAC failed: " + error_text(ctx, -1);
    } else {
        duk_pop(ctx);
        const char *entry = duk_get_global_string(ctx, "FindProxyForURL") ? "FindProxyForURL" : "FindProxyForURLEx";
        if (std::strcmp(entry, "FindProxyForURLEx") == 0) {
            duk_pop(ctx);
            duk_get_global_string(ctx, entry);
        }
        duk_push_string(ctx, url.c_str());
        duk_push_string(ctx, host.c_str());
        if (duk_pcall(ctx, 2) != DUK_EXEC_SUCCESS)
            verdict = "EPAC failed: " + error_text(ctx, -1);
        else if (duk_is_null_or_undefined(ctx, -1))
            verdict = "N";
        else if (!duk_is_string(ctx, -1))
            verdict = "EPAC answered no string";
        else {
            duk_size_t length = 0;
            const char *answer = duk_get_lstring(ctx, -1, &length);
            verdict = length > max_answer ? "EPAC answer too long" : "A" + std::string(answer, length);
        }
    }
    write_whole(fd, verdict.data(), verdict.size());
    // The end of file now, not after the heap has been torn down.
    close(fd);
    _exit(0);
}

PacVerdict decode(const std::string &verdict, int status)
{
    PacVerdict result;
    if (verdict.empty()) {
        result.error = WIFSIGNALED(status) ? "PAC evaluation ended by signal " + std::to_string(WTERMSIG(status))
                                           : "PAC evaluation ended without an answer";
        return result;
    }
    const std::string text = verdict.substr(1);
    if (verdict[0] == 'A') {
        result.ok = true;
        result.answer = text;
    } else if (verdict[0] == 'N') {
        result.ok = result.no_answer = true;
    } else {
        result.error = text;
    }
    return result;
}

duk_ret_t stash_compiled(duk_context *ctx, void *)
{
    // [source name] -> [function], kept where the script can't reach it.
    duk_compile(ctx, 0);
    duk_push_heap_stash(ctx);
    duk_dup(ctx, -2);
    duk_put_prop_string(ctx, -2, "pac");
    duk_pop_2(ctx);
    return 0;
}

struct CompileInput {
    const std::string *source;
    const std::string *name;
};

duk_ret_t compile_safely(duk_context *ctx, void *udata)
{
    const auto *input = static_cast<const CompileInput *>(udata);
    duk_push_lstring(ctx, input->source->data(), input->source->size());
    duk_push_lstring(ctx, input->name->data(), input->name->size());
    return stash_compiled(ctx, nullptr);
}

}  // namespace

bool pac_engine_built()
{
    return true;
}

std::string pac_compile(const std::string &source, const std::string &name)
{
    const std::string failed = create_heap();
    if (!failed.empty())
        return failed;
    CompileInput input{&source, &name};
    if (duk_safe_call(heap, compile_safely, &input, 0, 1) != DUK_EXEC_SUCCESS) {
        const std::string why = error_text(heap, -1);
        destroy_heap();
        return why;
    }
    duk_pop(heap);
    compiled = true;
    return "";
}

void pac_forget()
{
    destroy_heap();
}

bool pac_compiled()
{
    return compiled;
}

PacVerdict pac_evaluate(const std::string &url, const std::string &host)
{
    PacVerdict verdict;
    if (!compiled) {
        verdict.error = "no PAC";
        return verdict;
    }
    int ends[2];
    if (pipe(ends) != 0) {
        verdict.error = std::string("pipe: ") + strerror(errno);
        return verdict;
    }
    const pid_t child = fork();
    if (child < 0) {
        verdict.error = std::string("fork: ") + strerror(errno);
        close(ends[0]);
        close(ends[1]);
        return verdict;
    }
    if (child == 0) {
        close(ends[0]);
        evaluate_in_child(ends[1], url, host);
    }
    close(ends[1]);
    std::string text;
    // Only a child that outruns its time is cut short; a verdict longer than
    // any the child writes is garbage, which decode reports.
    const bool whole = read_whole(ends[0], text, max_answer + 64, Clock::now() + evaluation_time) != ReadEnd::late;
    close(ends[0]);
    if (!whole) {
        kill(child, SIGKILL);
        while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
        verdict.error = "PAC took more than " + std::to_string(evaluation_time.count()) + " seconds";
        return verdict;
    }
    // A child that answered has nothing left to do but tear its heap down,
    // which the connection need not wait for; it is ended and reaped at
    // once, so that a tunnel that lasts for hours holds no zombie against
    // the user's process limit.
    if (!text.empty())
        kill(child, SIGKILL);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return decode(text, status);
}
