// External programs (see external.h).
#include "external.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <strings.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "connection.h"
#include "filebuf.h"
#include "filter.h"
#include "general.h"
#include "globals.h"
#include "header.h"
#include "log.h"
#include "logentry.h"
#include "mem.h"
#include "misc.h"
#include "network.h"
#include "processors.h"
#include "protocol.h"
#include "refusal.h"
#include "variables.h"

static_assert(EXTERNAL_OUTPUT_MAX == BODY_HOLD_MAX + 64 * 1024,
              "program output holds a held body of the largest size and its head");

ExternalSection *external_section = nullptr;

external_calls_t external_calls = { EXTERNAL_TIME_LIMIT, poll };
const external_calls_t external_calls_default = { EXTERNAL_TIME_LIMIT, poll };

// Item field positions of a rule.
enum {
    EXTERNAL_FIELD_ENABLED = 0,
    EXTERNAL_FIELD_COMMENT = 1,
    EXTERNAL_FIELD_GROUPS = 2,
    EXTERNAL_FIELD_PROFILES = 3,
    EXTERNAL_FIELD_COMMAND = 4,
    EXTERNAL_FIELD_INPUT = 5,
    EXTERNAL_FIELD_STAGES = 6,
    EXTERNAL_FIELD_TYPE = 7,
    EXTERNAL_FIELD_HEADERS = 8,
};

// ---------------------------------------------------------------------------
// The section and its rules

External::External(const Item &item)
{
    enabled = filter_item_field(item, EXTERNAL_FIELD_ENABLED).ivalue;
    comment = filter_item_field(item, EXTERNAL_FIELD_COMMENT).text;
    groups = filter_item_field(item, EXTERNAL_FIELD_GROUPS).strlist;
    profiles = filter_item_field(item, EXTERNAL_FIELD_PROFILES).strlist;
    command = filter_item_field(item, EXTERNAL_FIELD_COMMAND).text;
    input = filter_item_field(item, EXTERNAL_FIELD_INPUT).ivalue;
    stages = filter_item_field(item, EXTERNAL_FIELD_STAGES).ivalue;
    type = filter_item_field(item, EXTERNAL_FIELD_TYPE).ivalue;
    headers = filter_item_field(item, EXTERNAL_FIELD_HEADERS).ivalue;
}

bool External::selected(const CONNECTION_T *connection, int walk) const
{
    if (!filter_rule_applies(connection, enabled, groups, profiles))
        return false;
    return (stages & walk) != 0 && !command.empty();
}

ExternalSection::ExternalSection() : Section("external", SECTION_RWLOCK)
{
    processors.Add(external_reqmod, PROCESSOR_REQMOD);
    processors.Add(external_respmod, PROCESSOR_RESPMOD);
    processors.Add(external_auth, PROCESSOR_AUTH);
    processors.Add(external_buffcheck, PROCESSOR_BUFFCHECK);
}

void ExternalSection::update()
{
    rules.clear();
    if (subsections.empty())
        return;
    for (const Item &item : subsections[0].items)
        rules.emplace_back(item);
}

int ExternalSection::enabled_get() const
{
    return filter_option_int(*this, EXTERNAL_OPTION_ENABLED, 0);
}

// Nothing runs while the switch is off or the connection bypasses programs.
static bool external_walks(const ExternalSection &section, const CONNECTION_T *connection)
{
    return section.enabled_get() != 0 && !(connection->bypass & BYPASS_EXTERNAL);
}

int ExternalSection::check_match(CONNECTION_T *connection, int stages)
{
    int found = 0;

    read_lock();
    if (external_walks(*this, connection)) {
        for (const External &rule : rules) {
            if (rule.selected(connection, stages)) {
                found = 1;
                break;
            }
        }
    }
    unlock();
    return found;
}

// The program's input: the raw heads the rule asks for, each whole, then
// the body.
static Filebuf *external_input(CONNECTION_T *connection, const External &rule, Filebuf *body)
{
    Filebuf *input = new Filebuf;
    const HEADER *request = connection->request;
    const HEADER *response = connection->response;

    if ((rule.headers & EXTERNAL_HEADER_REQUEST) && request != nullptr && request->header != nullptr)
        input->Add(request->header, strlen(request->header));
    if ((rule.headers & EXTERNAL_HEADER_RESPONSE) && response != nullptr &&
        response->header != nullptr)
        input->Add(response->header, strlen(response->header));
    if (body != nullptr && body->size > 0)
        input->Add(body->data, static_cast<size_t>(body->size));
    return input;
}

// One rule's run. true when the walk ends after it (an authentication
// program that ran).
static bool external_run_rule(CONNECTION_T *connection, const External &rule, Filebuf *body,
                              int stages, int *answered)
{
    Filebuf *input = external_input(connection, rule, body);
    int code = 0;
    Filebuf *reply = external_exec(connection, rule.command.c_str(), input, rule.input, &code);

    delete input;
    if (reply == nullptr)
        return false;
    if (external_reply(connection, reply, code, body, stages))
        *answered = 1;
    delete reply;
    putlog(LOG_EXTERNAL, "parsed with %s", rule.command.c_str());

    if (rule.type != EXTERNAL_TYPE_AUTH)
        return false;
    if (code != 0)
        connection->authflags |= AUTH_EXTERNAL_DENIED;
    return true;
}

int ExternalSection::process(CONNECTION_T *connection, Filebuf *body, int stages)
{
    int answered = 0;

    read_lock();
    if (external_walks(*this, connection)) {
        for (const External &rule : rules) {
            if (!rule.selected(connection, stages))
                continue;
            if (rule.type == EXTERNAL_TYPE_AUTH &&
                (!(stages & EXTERNAL_AUTH) || (connection->authflags & AUTH_EXTERNAL_DENIED)))
                continue;
            if (external_run_rule(connection, rule, body, stages, &answered))
                break;
        }
    }
    unlock();
    return answered;
}

// ---------------------------------------------------------------------------
// Reading a program's reply

// The value of a header line of the reply, applied whatever the exit code.
static void external_reply_lines(CONNECTION_T *connection, const HEADER *head)
{
    for (const HTTP_HEADER &line : head->lines) {
        if (strcasecmp(line.name.c_str(), "X-username") == 0) {
            putlog(LOG_DEBUG, "external: external parser sent X-username: %s", line.value.c_str());
            free(connection->user);
            connection->user = line.value.empty() ? nullptr : xstrdup(line.value.c_str());
        } else if (strcasecmp(line.name.c_str(), "X-profiles") == 0) {
            putlog(LOG_DEBUG, "external: external parser sent X-profiles: %s", line.value.c_str());
            for (const std::string &name : StringList(line.value, ','))
                if (!connection->profiles.has(name))
                    connection->profiles.append(name);
        }
    }
}

// Puts head in the place of *slot. An existing record keeps its address
// and takes the new contents, since the engine's stages hold it by pointer
// across the processing calls; the old contents are freed.
static void external_head_replace(HEADER **slot, HEADER *head)
{
    if (*slot == nullptr) {
        *slot = head;
        return;
    }
    std::swap(**slot, *head);
    http_header_free(head);
}

int external_reply(CONNECTION_T *connection, Filebuf *reply, int code, Filebuf *body, int stages)
{
    // A program that did not exit normally: nothing of its output counts.
    if (code == -1)
        return 0;

    // A zero after the output, so the head reads as a string; it ends at
    // the first zero byte of the output too.
    reply->Add("", 1);
    reply->Resize(reply->size - 1);
    size_t length = header_length(reply->data, static_cast<size_t>(reply->size));
    std::string text(reply->data, length);
    bool is_response = reply->size >= 5 && strncasecmp(reply->data, "HTTP/", 5) == 0;

    HEADER *head = is_response ? http_header_parse_response(text.c_str())
                               : http_header_parse_request(text.c_str());
    if (head == nullptr)
        putlog(LOG_EXTERNAL, "error: external parser sent null or invalid %s headers",
               is_response ? "response" : "request");
    else
        external_reply_lines(connection, head);

    if (code != 0) {
        http_header_free(head);
        return 0;
    }
    bool answer = false;
    if (head != nullptr && is_response) {
        external_head_replace(&connection->response, head);
        answer = (stages & EXTERNAL_REQUEST) != 0;
    } else if (head != nullptr) {
        external_head_replace(&connection->request, head);
    }

    reply->Trim(static_cast<int>(length));
    // An answer made at the request stages carries only its own body, never
    // the client's upload.
    if (body != nullptr && (reply->size > 0 || answer))
        body->Swap(reply);
    return answer ? 1 : 0;
}

// ---------------------------------------------------------------------------
// The stage callbacks

// An answer a program made at stage 7 or 1 leaves both records; the engine
// sends it right after.
static void external_answer_record(CONNECTION_T *connection, Filebuf *body)
{
    const HEADER *response = connection->response;
    const HEADER *request = connection->request;
    int size = body != nullptr && !(connection->flags & CONN_HEAD) ? body->size : 0;

    // The request road names the request in the entry only later.
    if (request != nullptr && request->method != nullptr)
        logentry_set(&connection->logentry.method, request->method);
    if (request != nullptr && (request->url != nullptr || request->path != nullptr))
        logentry_set(&connection->logentry.url,
                     request->url != nullptr ? request->url : request->path);
    int status = response->status > 0 ? response->status : 200;

    refusal_send(connection, { .cache_code = status >= 400 ? CACHE_CODE_DENIED : CACHE_CODE_MISS,
                               .log_status = status, .size = size, .filter = "external",
                               .flags = REFUSAL_SELF });
}

// Stages 7 and 1: 1 when a response head is left on the connection.
static int external_request_stage(CONNECTION_T *connection, Filebuf *buffer, int stages)
{
    if (external_section == nullptr)
        return 0;
    int answered = external_section->process(connection, buffer, stages);
    if (connection->response == nullptr)
        return 0;
    if (answered)
        external_answer_record(connection, buffer);
    return 1;
}

int external_auth(CONNECTION_T *connection, Filebuf *buffer)
{
    return external_request_stage(connection, buffer, EXTERNAL_REQUEST | EXTERNAL_AUTH);
}

int external_reqmod(CONNECTION_T *connection, Filebuf *buffer)
{
    return external_request_stage(connection, buffer, EXTERNAL_REQUEST);
}

int external_respmod(CONNECTION_T *connection, Filebuf *buffer)
{
    if (external_section == nullptr)
        return 0;
    external_section->process(connection, buffer, EXTERNAL_RESPONSE);
    return 1;
}

int external_buffcheck(CONNECTION_T *connection, Filebuf *buffer)
{
    (void) buffer;
    if (external_section == nullptr)
        return 0;
    return external_section->check_match(connection, EXTERNAL_RESPONSE);
}

// ---------------------------------------------------------------------------
// The runner

// What one run needs from its start to its end; lives on the stack of
// external_exec.
struct external_run_t {
    const char *command;
    pid_t pid = -1;
    int pidfd = -1;       // the child's process descriptor, or -1
    int out = -1;         // read end of the program's standard output
    int in = -1;          // write end of its standard input, or -1
    Filebuf *input = nullptr;   // written to in, from sent on
    int sent = 0;
    // The output as it comes, grown geometrically (a Filebuf grows by fixed
    // steps, which copies a large output over and over); moved into the
    // returned buffer at the end.
    std::string output;
    bool killed = false;  // the group was killed: the output is dropped
};

// "NAME=value" for each template variable whose name setenv would take.
static void external_environment(CONNECTION_T *connection, std::vector<std::string> &texts,
                                 std::vector<char *> &pointers)
{
    if (connection != nullptr) {
        for (const auto &variable : connection->variables) {
            if (variable.first.empty() || variable.first.find('=') != std::string::npos)
                continue;
            texts.push_back(variable.first + "=" + variable.second);
        }
    }
    for (std::string &text : texts)
        pointers.push_back(&text[0]);
    pointers.push_back(nullptr);
}

// The path the program is executed from, as execvp finds it with an
// environment without PATH: a name holding "/" as it stands, else the
// first executable of that name in the system's standard directories
// (else the first candidate, whose execve then fails).
static std::string external_resolve(const char *name)
{
    if (strchr(name, '/') != nullptr || name[0] == '\0')
        return name;
    char directories[256] = "";
    size_t length = confstr(_CS_PATH, directories, sizeof(directories));
    if (length == 0 || length > sizeof(directories))
        snprintf(directories, sizeof(directories), "/bin:/usr/bin");

    std::string first;
    for (const std::string &directory : StringList(directories, ':')) {
        std::string path = (directory.empty() ? "." : directory) + "/" + name;
        if (first.empty())
            first = path;
        if (access(path.c_str(), X_OK) == 0)
            return path;
    }
    return first.empty() ? std::string(name) : first;
}

// Writes the input file of file mode in the temporary directory; its
// name, or "" when it could not be made.
static std::string external_tempfile(Filebuf *input)
{
    std::string directory = general_section != nullptr ? general_section->tempdir_get() : "";
    if (directory.empty())
        directory = "/tmp";
    std::string name = directory + "/tallowfen-external.XXXXXX";
    std::vector<char> path(name.begin(), name.end());
    path.push_back('\0');

    int fd = mkostemp(path.data(), O_CLOEXEC);
    if (fd == -1) {
        putlog(LOG_ERROR, "[system: mkostemp:%d:%s], in %s, failed to create %s", errno,
               strerror(errno), "external_exec", name.c_str());
        return "";
    }
    int written = input != nullptr && input->size > 0 ? input->Save(fd) : 0;
    close(fd);
    if (input != nullptr && written != input->size) {
        unlink(path.data());
        return "";
    }
    return std::string(path.data());
}

// In the child: fd becomes target, open across the exec.
static int external_dup(int fd, int target)
{
    if (fd == target)
        return fcntl(fd, F_SETFD, 0);
    return dup2(fd, target);
}

// In the child: its own process group, standard input, output and error,
// no other descriptor, every signal unblocked, then the program; status 1
// when it cannot be executed. Only async-signal-safe calls.
[[noreturn]] static void external_child(int stdin_fd, int stdout_fd, int stderr_fd,
                                        const char *path, char **argv, char **envp)
{
    sigset_t none;

    setpgid(0, 0);
    if (external_dup(stdin_fd, STDIN_FILENO) == -1 || external_dup(stdout_fd, STDOUT_FILENO) == -1 ||
        external_dup(stderr_fd, STDERR_FILENO) == -1)
        _exit(1);
    syscall(SYS_close_range, 3u, ~0u, 0u);
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(path, argv, envp);
    _exit(1);
}

static int64_t external_now_ms()
{
    struct timespec now;

    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Kills the program's process group; the caller reaps it.
static void external_kill(external_run_t *run)
{
    kill(-run->pid, SIGKILL);
    kill(run->pid, SIGKILL);
    run->killed = true;
}

static void external_timed_out(external_run_t *run)
{
    putlog(LOG_EXTERNAL, "error: external parser timed out after %d seconds: %s",
           external_calls.time_limit, run->command);
    external_kill(run);
}

static void external_close(int *fd)
{
    if (*fd != -1)
        close(*fd);
    *fd = -1;
}

// Writes the next part of the input; a failed write ends the input, not
// the output read.
static void external_feed(external_run_t *run)
{
    int left = run->input->size - run->sent;
    ssize_t n = write(run->in, run->input->data + run->sent,
                      static_cast<size_t>(left < BLOCKSIZE ? left : BLOCKSIZE));
    if (n > 0)
        run->sent += static_cast<int>(n);
    if ((n < 0 && errno != EINTR && errno != EAGAIN) || run->sent >= run->input->size)
        external_close(&run->in);
}

// Reads the next block of output. false when the output ended (end of
// data, a read error, or more than the cap: then the group is killed).
static bool external_drain(external_run_t *run)
{
    char *block = net_block();
    ssize_t n = read(run->out, block, static_cast<size_t>(BLOCKSIZE));

    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return true;
    if (n <= 0)
        return false;
    if (run->output.size() + static_cast<size_t>(n) > EXTERNAL_OUTPUT_MAX) {
        putlog(LOG_EXTERNAL, "error: external parser output exceeds %d bytes: %s",
               EXTERNAL_OUTPUT_MAX, run->command);
        external_kill(run);
        return false;
    }
    run->output.append(block, static_cast<size_t>(n));
    return true;
}

// Moves the input to the program and its output into the buffer until the
// output ends, the time limit passes or poll fails (both kill the group).
static void external_transfer(external_run_t *run)
{
    int64_t limit = static_cast<int64_t>(external_calls.time_limit) * 1000;
    int64_t last = external_now_ms();

    while (run->out != -1) {
        struct pollfd fds[2];
        nfds_t count = 1;
        fds[0] = { run->out, POLLIN, 0 };
        if (run->in != -1) {
            fds[1] = { run->in, POLLOUT, 0 };
            count = 2;
        }
        int64_t wait = last + limit - external_now_ms();
        int ready = wait > 0 ? external_calls.poll_call(fds, count, static_cast<int>(wait)) : 0;
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0) {
            putlog(LOG_ERROR, "[system: poll:%d:%s], in %s, external parser %s", errno,
                   strerror(errno), "external_exec", run->command);
            external_kill(run);
            break;
        }
        if (ready == 0) {
            external_timed_out(run);
            break;
        }
        last = external_now_ms();
        if (count == 2 && fds[1].revents != 0)
            external_feed(run);
        if (fds[0].revents != 0 && !external_drain(run))
            break;
    }
    external_close(&run->in);
    external_close(&run->out);
}

// Waits up to the time limit for the child to exit, on its process
// descriptor; false when it did not.
static bool external_exit_wait(external_run_t *run)
{
    int64_t deadline = external_now_ms() + static_cast<int64_t>(external_calls.time_limit) * 1000;

    if (run->pidfd == -1)
        return true;   // no process descriptor: the blocking wait stands
    for (;;) {
        struct pollfd fd = { run->pidfd, POLLIN, 0 };
        int64_t wait = deadline - external_now_ms();
        int ready = wait > 0 ? external_calls.poll_call(&fd, 1, static_cast<int>(wait)) : 0;
        if (ready > 0)
            return true;
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0) {
            putlog(LOG_ERROR, "[system: poll:%d:%s], in %s, external parser %s", errno,
                   strerror(errno), "external_exec", run->command);
            external_kill(run);
            return true;
        }
        return false;
    }
}

// The exit code of the reaped child: -1 when it did not exit normally or
// was killed.
static int external_reap(external_run_t *run)
{
    int wstatus = 0;

    if (!run->killed && !external_exit_wait(run))
        external_timed_out(run);
    while (waitpid(run->pid, &wstatus, 0) == -1) {
        if (errno != EINTR)
            return -1;
    }
    if (run->killed)
        return -1;
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
}

// The descriptors made before the fork, closed on every way out.
struct external_fds_t {
    int out[2] = { -1, -1 };
    int in[2] = { -1, -1 };
    int null = -1;

    ~external_fds_t()
    {
        for (int *fd : { &out[0], &out[1], &in[0], &in[1], &null })
            external_close(fd);
    }
};

static bool external_pipes(external_fds_t &fds, bool piped)
{
    if (pipe2(fds.out, O_CLOEXEC) != 0 || (piped && pipe2(fds.in, O_CLOEXEC) != 0)) {
        putlog(LOG_ERROR, "[system: pipe2:%d:%s], in %s, unable to run external parser", errno,
               strerror(errno), "external_exec");
        return false;
    }
    fds.null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fds.null == -1) {
        putlog(LOG_ERROR, "[system: open:%d:%s], in %s, failed to open file %s", errno,
               strerror(errno), "external_exec", "/dev/null");
        return false;
    }
    return true;
}

// Runs the started child to its end; its exit code.
static int external_serve(external_run_t *run, external_fds_t &fds, bool piped)
{
    external_close(&fds.out[1]);
    external_close(&fds.in[0]);
    run->out = fds.out[0];
    fds.out[0] = -1;
    fcntl(run->out, F_SETFL, O_NONBLOCK);
    if (piped) {
        run->in = fds.in[1];
        fds.in[1] = -1;
        fcntl(run->in, F_SETFL, O_NONBLOCK);
    }
    run->pidfd = static_cast<int>(syscall(SYS_pidfd_open, run->pid, 0));
    external_transfer(run);
    int code = external_reap(run);
    external_close(&run->pidfd);
    return code;
}

Filebuf *external_exec(CONNECTION_T *connection, const char *command,
                       Filebuf *input, int mode, int *status)
{
    putlog(LOG_DEBUG, "executing %s", command != nullptr ? command : "");
    char **argv = cmdline_parse(command);
    if (argv == nullptr || argv[0] == nullptr) {
        array_free(argv);
        return nullptr;
    }
    bool piped = mode == EXTERNAL_INPUT_PIPE && input != nullptr && input->size > 0;
    std::string tempname;
    if (mode == EXTERNAL_INPUT_FILE) {
        tempname = external_tempfile(input);
        if (tempname.empty()) {
            array_free(argv);
            return nullptr;
        }
        argv = array_add(argv, tempname.c_str());
    }
    std::string path = external_resolve(argv[0]);
    std::vector<std::string> texts;
    std::vector<char *> envp;
    external_environment(connection, texts, envp);

    external_fds_t fds;
    pid_t pid = -1;
    if (external_pipes(fds, piped)) {
        pid = fork();
        if (pid == 0)
            external_child(piped ? fds.in[0] : fds.null, fds.out[1], fds.null, path.c_str(), argv,
                           envp.data());
        if (pid == -1)
            putlog(LOG_ERROR, "[system: fork:%d:%s], in %s, unable to run external parser",
                   errno, strerror(errno), "external_exec");
    }
    Filebuf *output = nullptr;
    if (pid > 0) {
        // Set here too, so the group exists before the parent may kill it.
        setpgid(pid, pid);
        output = new Filebuf;
        external_run_t run;
        run.command = command;
        run.pid = pid;
        run.input = input;
        int code = external_serve(&run, fds, piped);
        if (!run.killed && !run.output.empty())
            output->Add(run.output.data(), run.output.size());
        if (status != nullptr)
            *status = code;
    }
    if (!tempname.empty())
        unlink(tempname.c_str());
    array_free(argv);
    return output;
}
