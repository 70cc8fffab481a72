// External programs: the runner; the stage callbacks run nothing yet
// (see external.h).
#include "external.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "connection.h"
#include "filebuf.h"
#include "general.h"
#include "log.h"
#include "misc.h"
#include "processors.h"
#include "variables.h"

ExternalSection *external_section = nullptr;

int external_reqmod(CONNECTION_T *connection, Filebuf *buffer)
{
    (void) connection;
    (void) buffer;
    return 0;
}

int external_respmod(CONNECTION_T *connection, Filebuf *buffer)
{
    (void) connection;
    (void) buffer;
    return 0;
}

int external_auth(CONNECTION_T *connection, Filebuf *buffer)
{
    (void) connection;
    (void) buffer;
    return 0;
}

int external_buffcheck(CONNECTION_T *connection, Filebuf *buffer)
{
    (void) connection;
    (void) buffer;
    return 0;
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
}

// What one run of a program needs once it has started. Lives on the
// stack of external_exec.
struct external_run_t {
    pid_t pid;
    int out;              // read end of the program's standard output
    int in;               // write end of its standard input, or -1
    Filebuf *input;       // written to in, from sent on
    int sent;
    Filebuf *output;
};

// The environment of a program: "NAME=value" for each template variable.
// The strings live in texts, the pointers (null-ended) in pointers.
static void external_environment(CONNECTION_T *connection, std::vector<std::string> &texts,
                                 std::vector<char *> &pointers)
{
    if (connection != nullptr) {
        for (const auto &variable : connection->variables)
            texts.push_back(variable.first + "=" + variable.second);
    }
    for (std::string &text : texts)
        pointers.push_back(&text[0]);
    pointers.push_back(nullptr);
}

// Writes the input file of mode 1 in the temporary directory; its name, or
// "" when it could not be made.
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
    int written = input->Save(fd);
    close(fd);
    if (written != input->size) {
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

// In the child: standard input and output from the pipes, every signal
// unblocked, then the program. Only async-signal-safe calls.
[[noreturn]] static void external_child(int stdin_fd, int stdout_fd, char **argv, char **envp)
{
    sigset_t none;

    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (external_dup(stdin_fd, STDIN_FILENO) == -1 || external_dup(stdout_fd, STDOUT_FILENO) == -1)
        _exit(127);
    execvpe(argv[0], argv, envp);
    _exit(127);
}

// Moves the input to the program and its output into the buffer until the
// output ends or exceeds EXTERNAL_OUTPUT_MAX (then the program is killed).
static void external_transfer(external_run_t *run)
{
    char block[65536];

    while (run->out != -1) {
        struct pollfd fds[2];
        nfds_t count = 1;
        fds[0] = { run->out, POLLIN, 0 };
        if (run->in != -1) {
            fds[1] = { run->in, POLLOUT, 0 };
            count = 2;
        }
        if (poll(fds, count, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (count == 2 && fds[1].revents != 0) {
            ssize_t n = write(run->in, run->input->data + run->sent, run->input->size - run->sent);
            if (n > 0)
                run->sent += static_cast<int>(n);
            if ((n < 0 && errno != EINTR && errno != EAGAIN) || run->sent >= run->input->size) {
                close(run->in);
                run->in = -1;
            }
        }
        if (fds[0].revents == 0)
            continue;
        ssize_t n = read(run->out, block, sizeof(block));
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            break;
        if (run->output->size + n > EXTERNAL_OUTPUT_MAX) {
            putlog(LOG_EXTERNAL, "output of pid %d exceeds %d bytes", static_cast<int>(run->pid),
                   EXTERNAL_OUTPUT_MAX);
            kill(run->pid, SIGKILL);
            break;
        }
        run->output->Add(block, static_cast<size_t>(n));
    }
    if (run->in != -1)
        close(run->in);
    close(run->out);
    run->in = run->out = -1;
}

// The exit code of the reaped child, -1 when it did not exit normally.
static int external_reap(pid_t pid)
{
    int wstatus = 0;

    while (waitpid(pid, &wstatus, 0) == -1) {
        if (errno != EINTR)
            return -1;
    }
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
}

Filebuf *external_exec(CONNECTION_T *connection, const char *command,
                       Filebuf *input, int mode, int *status)
{
    char **argv = cmdline_parse(command);
    std::vector<std::string> texts;
    std::vector<char *> envp;
    std::string tempname;
    int out[2] = { -1, -1 }, in[2] = { -1, -1 };
    int stdin_fd;

    if (argv[0] == nullptr) {
        array_free(argv);
        return nullptr;
    }
    bool piped = input != nullptr && input->size > 0 && mode == 0;
    if (input != nullptr && mode == 1) {
        tempname = external_tempfile(input);
        if (tempname.empty()) {
            array_free(argv);
            return nullptr;
        }
        argv = array_add(argv, tempname.c_str());
    }
    external_environment(connection, texts, envp);

    if (pipe2(out, O_CLOEXEC) != 0 || (piped && pipe2(in, O_CLOEXEC) != 0)) {
        putlog(LOG_ERROR, "[system: pipe2:%d:%s], in %s", errno, strerror(errno), "external_exec");
        for (int fd : { out[0], out[1], in[0], in[1] })
            if (fd != -1)
                close(fd);
        if (!tempname.empty())
            unlink(tempname.c_str());
        array_free(argv);
        return nullptr;
    }
    stdin_fd = piped ? in[0] : open("/dev/null", O_RDONLY | O_CLOEXEC);

    pid_t pid = fork();
    if (pid == 0)
        external_child(stdin_fd, out[1], argv, envp.data());

    close(out[1]);
    if (stdin_fd != -1)
        close(stdin_fd);
    Filebuf *output = new Filebuf;
    int code = -1;
    if (pid == -1) {
        putlog(LOG_ERROR, "[system: fork:%d:%s], in %s", errno, strerror(errno), "external_exec");
        close(out[0]);
        if (in[1] != -1)
            close(in[1]);
    } else {
        external_run_t run = { pid, out[0], piped ? in[1] : -1, input, 0, output };
        if (piped)
            fcntl(in[1], F_SETFL, O_NONBLOCK);
        external_transfer(&run);
        code = external_reap(pid);
    }

    if (!tempname.empty())
        unlink(tempname.c_str());
    array_free(argv);
    if (status != nullptr)
        *status = code;
    if (output->size == 0) {
        delete output;
        return nullptr;
    }
    return output;
}
