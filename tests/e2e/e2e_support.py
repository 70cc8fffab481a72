"""The one end-to-end harness: the daemon under test, the scripted origin,
curl as the client, and the readers of what they leave behind. Everything
runs on free ports of 127.0.0.1.

A test module starts with

    sys.dont_write_bytecode = True  # no __pycache__ in the source tree
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from e2e_support import Daemon, Origin, curl, token, wait_until  # noqa

and then, typically in setUpClass or setUp:

    tmp = tempfile.mkdtemp(prefix="tallowfen-e2e-")
    daemon = Daemon(tmp, "daemon", rule={"maxdbuffer": "1M"},
                    permissions=PERMISSIONS + ",urlcommands",
                    sections={"ftp": "<ftp>...</ftp>"},
                    options={"cache/icpport": "3130"},
                    args=["-H", "proxy.example"], env={"TZ": "UTC"})
    origin = Origin(tmp)                      # tests/origin/origin.py
    run = curl(daemon.port, origin.url("bytes=100/" + token()))
    run.status, run.headers, run.body, run.rc, run.trace
    daemon.access_records()[-1]["status"], daemon.log()
    assert daemon.stop() == 0                 # SIGTERM and the exit status

Daemon(tmp, name, rule=None, pages=(), permissions=None, sections=None,
       options=None, args=(), env=None, detach=False, must_start=True,
       wrap=(), nofile=None, config=True)
    The sample configuration (conf/tallowfen.xml) edited by the arguments,
    in the directory tmp/name, started in the foreground with its native,
    access and extended logs in that directory and every debug bit on.
    detach: started as a daemon instead, the way the README shows: from
    tmp/name laid out like the top of the source tree (conf/, build/modules/,
    var/), with the README's relative paths and a pid file
    var/tallowfen.pid; the paths inside the configuration stay relative
    (var/cache ...), which the daemon takes below tmp/name. The start command's exit
    status and standard error are start_status and start_err; pid is the
    daemon's (this process becomes the subreaper that collects it).
    must_start=False: a start that fails raises nothing (see start_status
    and alive()).
    rule: the general section's first rule, enabled, with these fields
    over GENERAL_RULE's defaults (None: the sample's disabled rule).
    pages: template pages (dicts over TEMPLATE_PAGE; "content" and
    "content_name" write the page's file into the directory).
    permissions: the local access rule's permission list (default
    PERMISSIONS; SAMPLE_PERMISSIONS keeps the sample's). sections: section name -> the whole block that replaces
    it. options: "section/option" -> value of the section's own option.
    args: more command-line options. env: more environment variables.
    wrap: a command that runs the foreground daemon's command line (the
    daemon's arguments follow it, so it ends in an exec of "$@").
    nofile: the foreground daemon's limit of open descriptors (the soft
    RLIMIT_NOFILE, as "ulimit -n N" in the shell that starts it).
    config=False: the foreground daemon is started without -c (the file
    conf is still written, for a restart that sets config again).
    Attributes: port, dir, conf, access, extended, native, proc (None
    when detached), pid, pidfile.
    Methods: log(), mark(), log_since(mark), wait_log(mark, text),
    access_records(), extended_records() (dicts of parse_access and
    parse_extended), counts(), alive(), stop() (the exit status, None
    when it had to be killed; AssertionError when the daemon, built with
    the sanitizers, wrote a report: see sanitizer_env), kill() (SIGKILL),
    start() (the foreground
    daemon again on a new port after stop() or kill(): a restart with the
    same directory, configuration and logs).

scanlet_section(enabled=True, page="", rules=({},)): the "scanlet" block
    (sections={"scanlet": ...}) with one rule per dict (SCANLET_RULE).

clamav_section(host="127.0.0.1", port=3310, enabled=True, page="",
    rules=({},)): the "clamav" block, one rule per dict (CLAMAV_RULE).
    Clamd(tmp, name="clamd", stream_max="1M"): a real clamd on a free port
    and a local socket in tmp/name whose one signature names
    CLAMAV_FIXTURE (reported as CLAMAV_VIRUS); port, socket, fixture,
    scans(), stop().

cache_section(directory, **values): the "cache" block of the cache tests
    (sections={"cache": ...}): caching on, 64 MiB of memory with 8 MiB
    free extra, one 1 GiB store in directory and one refresh rule
    (cacheable, ages 0/86400/3600, factor 20); values change options
    ("maxsize"), store fields ("store_md5") and refresh fields
    ("refresh_maxage").

external_section(rules=(), enabled=True): the whole "external" block
    (sections={"external": ...}), the switch and one program rule per dict
    (fields over EXTERNAL_RULE: command, input, stages, type, headers).

profiles_section(*rules), limits_section(*rules, enabled=True): the whole
    "profiles" and "limits" blocks (sections={"profiles": ...}), one rule
    per dict of field values over PROFILE_RULE or LIMIT_RULE; an optional
    field's value is (active, text).

MasterStub(tmp): tests/peers/fetch_server.py in its "master DIR" mode on a
    free port (port, dir): serve(body, modified=None, status="200",
    fault="") sets what every later request gets (fault "close",
    "garbage", "endless" or "slow"), requests() counts the request heads
    received, stop().

interface_page(port, path, *opts), interface_post(port, fields),
interface_xml(port), interface_add_item(port, section, subsection,
    fields), interface_set_options(port, section, fields),
    last_modified(run): the web interface of the daemon on port as a
    browser with the interface's Referer uses it: a page, a form post to
    "/config", "/xml" as (Curl, parsed root), a new item of a subsection and
    a "global" post of a section (fields: "F<n>" -> value over the form's
    own), and the Last-Modified text of a reply (None without one).

Origin(tmp, idle_ms=None, strict=False, files=None): url(path), records(),
    requests(marker), requests_of(marker) (marker a whole path segment),
    request(marker) (the one request whose target holds marker), stop(). strict: the origin refuses request heads that RFC 9112
    does not allow and records why (origin.py --strict). files: the
    directory of the file= bodies (origin.py --files).

exchange_raw(port, data, timeout=5.0, source=None): raw bytes over a new
    loopback connection (from source when given); (reply bytes, whether
    the daemon closed). split_reply(data): (status, [(name, value)], body)
    of the first response in it.

curl(port, url, *opts, proxy=True, timeout=20, then=()): one curl run
    through the daemon on port; then holds more (url, [opts]) transfers
    after --next. The Curl it returns has rc, trace (curl -v's stderr),
    elapsed, replies (a Reply per transfer) and the first transfer's
    status, headers (the header text) and body.

cookie_filter_section(allow=(), deny=(), enabled="true",
    policy="deny-first"): the whole "cookies-filtering" block, each rule a
    dict over COOKIE_FILTER_RULE.

dnsbl_section(**values): the whole "dnsbl" block (switch 1, page empty,
    zone "bl.test", listed answers "127.0.0.2"); values change options.

urlblacklist_section(directory, allow=(), deny=(), **values): the whole
    "urlblacklist" block: on, deny first, the blacklist root directory and
    no page of its own; values change options ("policy", "page"); allow and
    deny are the rules, each a dict over URLBL_RULE ("categories", ...).

PrivateDNS(tmp, records=(), addresses=()): a private resolver for the
    daemon: dnsmasq on 127.0.53.N port 53 answering "--host-record" names
    (records: (name, address) pairs) and "--address" domains (addresses:
    (domain, address) pairs); other names under .test and .example are
    NXDOMAIN. wrap() is the Daemon wrap that runs the daemon with that
    resolver (a mount namespace with /etc/resolv.conf and /etc/hosts
    bound over); queries(name) the A queries its log shows for name;
    stop() ends dnsmasq by its pid. Needs root and dnsmasq-base.

private_resolver(directory, names): the hosts-file resolver without a
    server (the Daemon wrap, or None without a mount namespace);
    STATUS_HOSTILE_HOSTS are names that need escaping wherever a page shows
    them, which it can map to 127.0.0.1.

browser_start(tmp, port): headless Chromium under Selenium, every request
    through the daemon on port; browser_missing() says why none can start.

start_reporting(argv, err=None, timeout=START_DEADLINE): a peer that
    prints its port on its first line, in a session of its own; (Popen,
    port), or RuntimeError (with its standard error, kept in the file err)
    when it printed none within timeout seconds. stop_process(proc) ends
    it and its session; again does nothing.

temp_dir(name): a temporary directory of the module, removed at the end
    of the run whatever happened (unless TALLOWFEN_E2E_KEEP is set). At
    the end of the run, however it ends (SIGTERM and SIGHUP included),
    every process still running below the test process is killed, with
    its process group: what a set-up that failed half-way had started.

Peer(argv, port, log, timeout=START_DEADLINE): a peer program in a session
    of its own, waited for until it listens on port (its output in log +
    ".out"); stop() ends the session by its pid. tinyproxy(tmp, name="tinyproxy",
    extra=""): tinyproxy on a free port of 127.0.0.1 (Allow 127.0.0.1,
    its files tmp/name.*, extra lines appended to its configuration);
    (port, Peer), which the caller stops. Skips the test when tinyproxy is
    not installed.

Environment: TALLOWFEN_BIN (the daemon; default build/tallowfen, or
build-dbg/tallowfen when only that exists), TALLOWFEN_SOURCE_DIR (default:
two directories up from this file) and TALLOWFEN_E2E_KEEP (keep the
temporary directories of the tests that honour it).
"""
import atexit
import ctypes
import html
import itertools
import json
import os
import re
import resource
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree

SOURCE_DIR = os.environ.get("TALLOWFEN_SOURCE_DIR") or os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CURL = "/usr/bin/curl"
PYTHON = "/usr/bin/python3"
ORIGIN = os.path.join(SOURCE_DIR, "tests", "origin", "origin.py")

sys.path.insert(0, os.path.dirname(ORIGIN))
import origin as origin_script  # noqa: E402

TOKENS = itertools.count(1)

# The local access rule's permissions: proxy, transparent and Host-line
# requests, tunnels and the web interface.
PERMISSIONS = "interface,proxy,transparent,hostheader,connect"

# Daemon(permissions=SAMPLE_PERMISSIONS) keeps the sample's own list.
SAMPLE_PERMISSIONS = "sample"

# The general rule's fields in definition order, with their defaults.
GENERAL_RULE = [
    ("enabled", "true"), ("comment", "e2e"), ("groups", ""),
    ("profiles", ""), ("ctimeout", "60"), ("timeout", "60"),
    ("keeptimeout", "60"), ("maxdbuffer", "0"), ("maxubuffer", "0"),
    ("bufferwait", "0"), ("cportrange", ""), ("encodemime", ""),
    ("compressout", "false"), ("compressin", "false"),
    ("xforwardedfor", "false"), ("via", "false"),
]

TEMPLATE_PAGE = [
    ("enabled", "true"), ("comment", "e2e"), ("groups", ""),
    ("profiles", ""), ("name", ""), ("file", ""), ("mimetype", ""),
    ("status", "200"), ("type", "file"), ("parse", "false"),
]

# The cache section of the cache tests, in definition order: its options,
# its one store and its one refresh rule (cache_section).
CACHE_OPTIONS = [
    ("enabled", "true"), ("violation", "false"), ("memsize", "64M"),
    ("memextra", "8M"), ("minsize", "0"), ("maxsize", "16M"),
    ("prefetchwindow", "60"), ("icpport", "0"), ("icptimeout", "1000"),
    ("storechoice", "fewest-bytes"), ("journalsize", "128000"),
    ("cleaninterval", "30"),
]

CACHE_STORE = [
    ("enabled", "true"), ("comment", "e2e"), ("profiles", ""),
    ("directory", ""), ("size", "1024M"), ("free", "16M"), ("md5", "false"),
]

# A rule of the "profiles" section in definition order, with its defaults
# (the time ranges off).
PROFILE_RULE = [
    ("enabled", "true"), ("comment", "e2e"), ("log", "false"), ("groups", ""),
    ("profiles", ""), ("scheme", ""), ("host", ""), ("path", ""),
    ("contenttype", ""), ("ports", ""), ("urlcommands", ""), ("proxyhost", ""),
    ("requestheader", ""), ("responseheader", ""), ("months", (False, "0,11")),
    ("days", (False, "1,31")), ("weekdays", (False, "0,6")),
    ("hours", (False, "0,23")), ("minutes", (False, "0,59")),
    ("timemode", "span"), ("add", ""), ("remove", ""),
]

# A rule of the "limits" section in definition order, with its defaults
# (a quota rule without window or quotas).
LIMIT_RULE = [
    ("enabled", "true"), ("comment", "e2e"), ("groups", ""), ("profiles", ""),
    ("type", "quota"), ("page", ""), ("months", (False, "0,11")),
    ("days", (False, "1,31")), ("weekdays", (False, "0,6")),
    ("hours", (False, "0,23")), ("minutes", (False, "0,59")),
    ("download", "0"), ("upload", "0"), ("requests", "0"), ("rate", "0"),
    ("window", "span"), ("flags", ""),
]

CACHE_REFRESH = [
    ("enabled", "true"), ("comment", "e2e"), ("profiles", ""),
    ("cacheable", "true"), ("minage", "0"), ("maxage", "86400"),
    ("validateage", "3600"), ("lmfactor", "20"),
]

# The DNS blacklist's options, in definition order (dnsbl_section).
DNSBL_OPTIONS = [
    ("enabled", "1"), ("page", ""), ("zone", "bl.test"),
    ("answers", "127.0.0.2"),
]

# The URL blacklist's options and one rule's fields, in definition order
# (urlblacklist_section).
URLBL_OPTIONS = [
    ("enabled", "true"), ("policy", "deny-first"), ("directory", ""),
    ("page", ""),
]

URLBL_RULE = [
    ("enabled", "true"), ("comment", "e2e"), ("groups", ""),
    ("profiles", ""), ("categories", ""), ("page", ""),
]

EXTENDED_RE = re.compile(
    r'^"([^"]*)" (-?\d+) (\S+) "([^"]*)" "(\d+)" \[([^\]]*)\] '
    r'"(\S*) (\S*)" (-?\d+) (-?\d+) "(.*)" "(.*)" (\S+) "(.*)" "(.*)" '
    r'"([^"]*)"$')


def daemon_binary():
    if os.environ.get("TALLOWFEN_BIN"):
        return os.environ["TALLOWFEN_BIN"]
    for build in ("build", "build-dbg"):
        path = os.path.join(SOURCE_DIR, build, "tallowfen")
        if os.path.exists(path):
            return path
    return os.path.join(SOURCE_DIR, "build", "tallowfen")


DAEMON = daemon_binary()


def sanitizer_env(directory, env=None):
    """The environment of a daemon started in directory: os.environ, then
    env. A daemon built with the sanitizers (-DTALLOWFEN_SANITIZE=ON)
    writes each report to a file directory/sanitizer.<pid>, which stop()
    turns into a failure; other builds ignore the two variables."""
    path = os.path.join(directory, "sanitizer")
    merged = dict(os.environ)
    for name, more in (("ASAN_OPTIONS", "detect_leaks=0:log_path=" + path),
                       ("UBSAN_OPTIONS", "print_stacktrace=1:log_path=" + path)):
        merged[name] = ":".join(v for v in (merged.get(name), more) if v)
    merged.update(env or {})
    return merged


def sanitizer_reports(directory):
    """The sanitizer reports a daemon started in directory wrote so far:
    its report files and the report lines of its standard error ("")."""
    text = ""
    for name in sorted(os.listdir(directory)) if os.path.isdir(directory) else ():
        if name.startswith("sanitizer."):
            text += read_file(os.path.join(directory, name)).decode("latin-1")
    out = read_file(os.path.join(directory, "stdout")).decode("latin-1")
    text += "".join(line + "\n" for line in out.splitlines()
                    if "ERROR: AddressSanitizer" in line or ": runtime error: " in line)
    return text


def build_setting(name):
    """The value of a build setting (a CMake cache variable) of the build
    tree under test."""
    build = os.environ.get("TALLOWFEN_BUILD") or os.path.join(SOURCE_DIR, "build")
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        found = re.search(r"^%s:STRING=(.*)$" % re.escape(name), f.read(), re.M)
    return found.group(1).strip()


def free_port():
    """A TCP port on 127.0.0.1 that is free right now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def token():
    """A marker no other request of this run holds."""
    return "id=t%d" % next(TOKENS)


def pattern(n):
    """The origin's deterministic body of n bytes."""
    return origin_script.body(n)


# How long a wait for something that should happen lasts by default. It
# returns as soon as the thing happens, so the bound only tells a daemon that
# never does it from one that does it late on a busy machine. A wait for
# something that should not happen names its own, short, time-out.
WAIT_DEFAULT = 30.0
# The same for a curl transfer: a test that wants curl's time-out to end a
# transfer names its own.
CURL_TIMEOUT = 60


# How long a peer or the daemon may take to start listening. A start
# returns as soon as it listens; the bound only tells a program that never
# starts from one that starts late on a machine loaded at several times its
# cores (a peer in Python spends seconds importing its libraries there).
START_DEADLINE = 120.0


def wait_until(check, timeout=WAIT_DEFAULT, step=0.05):
    end = time.time() + timeout
    while True:
        value = check()
        if value or time.time() >= end:
            return value
        time.sleep(step)


# A daemon's log writers append a line a few milliseconds after the answer
# has left: a reader of its logs first waits until the files have not grown
# for LOG_QUIET seconds (at most LOG_SETTLE_MAX).
LOG_QUIET = 0.12
LOG_SETTLE_MAX = 2.0


def logs_settled(*paths):
    def sizes():
        found = []
        for path in paths:
            try:
                found.append(os.stat(path).st_size)
            except OSError:
                found.append(-1)
        return found

    last = sizes()
    quiet_since = time.monotonic()
    end = quiet_since + LOG_SETTLE_MAX
    while time.monotonic() < end:
        time.sleep(0.005)
        now = sizes()
        if now != last:
            last = now
            quiet_since = time.monotonic()
        elif time.monotonic() - quiet_since >= LOG_QUIET:
            return


# The end of a run: this process's descendants are killed and the
# directories of temp_dir() removed, whatever the set-ups, tests and
# tear-downs did. Only the process that imported this module does it (a
# forked child does not).
CLEANUP_PID = os.getpid()
TEMP_DIRS = []


def temp_dir(name):
    """A temporary directory removed at the end of the run."""
    path = tempfile.mkdtemp(prefix="tallowfen-e2e-%s-" % name)
    TEMP_DIRS.append(path)
    return path


def descendants():
    """The pids of every process below this one."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(parent, []).append(int(entry))
    found, below = [], [os.getpid()]
    while below:
        for child in children.get(below.pop(), ()):
            found.append(child)
            below.append(child)
    return found


def kill_descendants():
    """SIGKILL to every process below this one and to the process group
    each of them leads (helpers whose parent has ended), then the ended
    children reaped."""
    own_group = os.getpgrp()
    for pid in descendants():
        try:
            if os.getpgid(pid) == pid and pid != own_group:
                os.killpg(pid, signal.SIGKILL)
            os.kill(pid, signal.SIGKILL)
        except OSError:
            continue
    end = time.monotonic() + 10.0
    while time.monotonic() < end:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            time.sleep(0.02)


def run_cleanup():
    if os.getpid() != CLEANUP_PID:
        return
    kill_descendants()
    if not os.environ.get("TALLOWFEN_E2E_KEEP"):
        for path in TEMP_DIRS:
            shutil.rmtree(path, ignore_errors=True)
    del TEMP_DIRS[:]


def exit_on_signal(signum, frame):
    """SIGTERM or SIGHUP to the test process: the end-of-run clean-up,
    then the exit a signal gives (unittest would take a SystemExit raised
    inside a test for the test's error and go on)."""
    run_cleanup()
    os._exit(128 + signum)


atexit.register(run_cleanup)
for _signal in (signal.SIGTERM, signal.SIGHUP):
    if signal.getsignal(_signal) == signal.SIG_DFL:
        signal.signal(_signal, exit_on_signal)


def first_line(stream, timeout):
    """The first line a child writes on stream (a pipe), without its end;
    what came so far when it wrote none within timeout seconds or closed
    the pipe first."""
    fd = stream.fileno()
    data = b""
    end = time.monotonic() + timeout
    while b"\n" not in data:
        left = end - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            break
        chunk = os.read(fd, 4096)
        if not chunk:
            break
        data += chunk
    return data.split(b"\n", 1)[0]


def stop_process(proc, timeout=5.0):
    """Ends a process of start_reporting with its session: SIGTERM, then
    SIGKILL after timeout seconds; nothing once it has been stopped."""
    if proc is None:
        return
    if proc.poll() is None:
        try:
            os.killpg(proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
    if proc.stdout is not None:
        proc.stdout.close()


def start_reporting(argv, err=None, timeout=START_DEADLINE, **kwargs):
    """A peer that prints its port on its first line, started in a session
    of its own: (Popen, port) once it printed it. err: the file that takes
    its standard error (None: dropped). A peer that printed no port within
    timeout seconds, or ended first, is stopped and RuntimeError raised
    with what it wrote on standard error."""
    sink = open(err, "ab") if err else subprocess.DEVNULL
    try:
        proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=sink,
                                start_new_session=True, **kwargs)
    finally:
        if err:
            sink.close()
    line = first_line(proc.stdout, timeout)
    if line.strip().isdigit():
        return proc, int(line)
    stop_process(proc)
    said = read_file(err).decode("latin-1")[-2000:] if err else ""
    raise RuntimeError("%s printed no port within %.0f s (%r)%s" % (
        " ".join(argv[:2]), timeout, line, ": " + said if said else ""))


def read_file(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return b""


def items_xml(fields, values):
    """The fields' elements in order, each with its value in values or its
    default; a value (active, text) is an optional field written with its
    "active" attribute."""
    out = ""
    for name, default in fields:
        value = values.get(name, default)
        if isinstance(value, tuple):
            out += '<%s active="%s">%s</%s>' % (
                name, "true" if value[0] else "false", value[1], name)
        else:
            out += "<%s>%s</%s>" % (name, value, name)
    return out


def replace_block(text, name, block):
    """text with its first <name>...</name> block replaced by block."""
    return re.sub(r"<%s>.*?</%s>" % (name, name), lambda m: block, text,
                  count=1, flags=re.S)


def replace_section(text, name, block):
    """text with its top-level section <name> (the sample's four-blank
    indentation) replaced by block; rule fields of the same name, such as
    "profiles", are left alone. Falls back to the first <name> block."""
    found = re.search(r"(?ms)^    <%s>.*?^    </%s>" % (name, name), text)
    if found is None:
        return replace_block(text, name, block)
    return text[:found.start()] + "    " + block + text[found.end():]


def write_config(path, rule=None, pages=(), permissions=None,
                 sections=None, options=None):
    """The sample configuration with the edits Daemon describes: the local
    rule's permissions, one enabled general rule (or the sample's disabled
    one when rule is None), the template pages added, the sections given
    replaced whole and the section options given set."""
    with open(os.path.join(SOURCE_DIR, "conf", "tallowfen.xml")) as f:
        text = f.read()
    # the local rule's list is the first one of the sample
    if permissions != SAMPLE_PERMISSIONS:
        text = re.sub(r"<permissions>[^<]*</permissions>",
                      "<permissions>%s</permissions>"
                      % (PERMISSIONS if permissions is None else permissions),
                      text, count=1)
    if rule is not None:
        general = re.search(r"<general>.*?</general>", text, re.S)
        block = replace_block(general.group(0), "rule",
                              "<rule>" + items_xml(GENERAL_RULE, rule)
                              + "</rule>")
        text = text[:general.start()] + block + text[general.end():]
    if pages:
        added = "".join("<page>" + items_xml(TEMPLATE_PAGE, p) + "</page>"
                        for p in pages)
        text = text.replace("</templates>", added + "</templates>", 1)
    for name, block in (sections or {}).items():
        text = replace_section(text, name, block)
    for key, value in (options or {}).items():
        name, _, option = key.partition("/")
        found = re.search(r"<%s>.*?</%s>" % (name, name), text, re.S)
        block = replace_block(found.group(0), option,
                              "<%s>%s</%s>" % (option, value, option))
        text = text[:found.start()] + block + text[found.end():]
    with open(path, "w") as f:
        f.write(text)


def cache_section(directory, **values):
    """The whole "cache" block for Daemon(sections=...): caching on, 64 MiB
    of memory with 8 MiB free extra, one store in directory (1 GiB, the
    sample's 16 MiB to free) and one refresh rule (cacheable, ages
    0/86400/3600, factor 20). values set options by name ("maxsize"),
    store fields as "store_NAME" and refresh fields as "refresh_NAME"."""
    def pick(prefix):
        return {k[len(prefix):]: v for k, v in values.items()
                if k.startswith(prefix)}
    store = dict(pick("store_"), directory=directory)
    options = {k: v for k, v in values.items()
               if not k.startswith(("store_", "refresh_"))}
    return ("<cache>" + items_xml(CACHE_OPTIONS, options)
            + "<store>" + items_xml(CACHE_STORE, store) + "</store>"
            + "<refresh>" + items_xml(CACHE_REFRESH, pick("refresh_"))
            + "</refresh></cache>")


# The rule fields of the filter sections in definition order, with the
# defaults of a new rule (filter_section and the builders after it).
URL_FILTER_RULE = [
    ("enabled", "true"), ("comment", "e2e"), ("groups", ""), ("profiles", ""),
    ("host", ""), ("path", ""), ("addresses", ""), ("page", ""),
]

MIME_FILTER_RULE = [
    ("enabled", "true"), ("comment", "e2e"), ("groups", ""), ("profiles", ""),
    ("host", ""), ("path", ""), ("mimetype", ""), ("page", ""),
]

KEYWORD_RULE = [
    ("enabled", "true"), ("comment", "e2e"), ("groups", ""), ("profiles", ""),
    ("mimetype", ""), ("keyword", ""), ("score", "0"),
]

REDIRECT_RULE = [
    ("enabled", "true"), ("comment", "e2e"), ("groups", ""), ("profiles", ""),
    ("pattern", ""), ("replacement", ""), ("port", "-1"), ("send302", "false"),
    ("conversion", ""), ("applyto", "both"),
]


# An access rule's fields, in definition order (access_section).
ACCESS_RULE = [
    ("enabled", "true"), ("comment", "e2e"), ("log", "false"), ("groups", ""),
    ("interfaces", ""), ("sources", "127.0.0.1"), ("authtype", "local"),
    ("user", ""), ("password", ""), ("permissions", PERMISSIONS),
    ("bypass", ""), ("webuser", ""), ("webpassword", ""), ("profiles", ""),
]


def access_section(allow=(), deny=(), order="allow-first", ntlm="false"):
    """The whole "access" block for Daemon(sections={"access": ...}): the
    rules of the allow and deny subsections, each a dict over ACCESS_RULE.
    Values are written as given (escape "<" and "&" yourself)."""
    return filter_section("access", ACCESS_RULE,
                          [("order", order), ("ntlm", ntlm)],
                          [("allow", allow), ("deny", deny)])


def filter_section(name, fields, options, subsections):
    """A whole rule-section block for Daemon(sections=...): the options
    (name, value) in definition order, then each (subsection, [rules]) in
    order, every rule a dict over fields' defaults. Values are written as
    given (escape "<" and "&" yourself)."""
    out = "<%s>" % name
    for option, value in options:
        out += "<%s>%s</%s>" % (option, value, option)
    for subsection, rules in subsections:
        for rule in rules:
            out += "<%s>%s</%s>" % (subsection, items_xml(fields, rule),
                                    subsection)
    return out + "</%s>" % name


def url_filter_section(allow=(), deny=(), enabled="true",
                       policy="deny-first", page=""):
    """The "url-filtering" block: allow and deny rules (dicts over
    URL_FILTER_RULE)."""
    return filter_section("url-filtering", URL_FILTER_RULE,
                          [("enabled", enabled), ("policy", policy),
                           ("page", page)],
                          [("allow", allow), ("deny", deny)])


def mime_filter_section(allow=(), deny=(), enabled="true",
                        policy="deny-first", page=""):
    """The "mime-filtering" block (rules over MIME_FILTER_RULE)."""
    return filter_section("mime-filtering", MIME_FILTER_RULE,
                          [("enabled", enabled), ("policy", policy),
                           ("page", page)],
                          [("allow", allow), ("deny", deny)])


def keyword_filter_section(rules=(), enabled="true", threshold="100",
                           page=""):
    """The "keywords-filtering" block (rules over KEYWORD_RULE)."""
    return filter_section("keywords-filtering", KEYWORD_RULE,
                          [("enabled", enabled), ("threshold", threshold),
                           ("page", page)],
                          [("rule", rules)])


def redirect_rules_section(rules=(), enabled="true"):
    """The "redirect" block (rules over REDIRECT_RULE)."""
    return filter_section("redirect", REDIRECT_RULE, [("enabled", enabled)],
                          [("rule", rules)])


# A rule of the "cookies-filtering" section in definition order, with the
# defaults of a new rule (the time parts off, both directions).
COOKIE_FILTER_RULE = [
    ("enabled", "true"), ("comment", "e2e"), ("groups", ""), ("profiles", ""),
    ("years", (False, "1970,2100")), ("months", (False, "0,11")),
    ("days", (False, "1,31")), ("weekdays", (False, "0,6")),
    ("hours", (False, "0,23")), ("minutes", (False, "0,59")),
    ("domain", ""), ("path", ""), ("direction", "both"), ("timemode", "span"),
]


def cookie_filter_section(allow=(), deny=(), enabled="true",
                          policy="deny-first"):
    """The "cookies-filtering" block (rules over COOKIE_FILTER_RULE;
    direction "server-set", "client-sent" or "both")."""
    return filter_section("cookies-filtering", COOKIE_FILTER_RULE,
                          [("enabled", enabled), ("policy", policy)],
                          [("allow", allow), ("deny", deny)])


def dnsbl_section(**values):
    """The whole "dnsbl" block for Daemon(sections=...): on, zone "bl.test",
    listed answer 127.0.0.2; values change options by name."""
    return "<dnsbl>" + items_xml(DNSBL_OPTIONS, values) + "</dnsbl>"


def urlblacklist_section(directory, allow=(), deny=(), **values):
    """The whole "urlblacklist" block: on, deny first, the root directory;
    values change options by name, allow and deny are the rules (dicts
    over URLBL_RULE), in that order."""
    options = dict(values, directory=directory)
    return ("<urlblacklist>" + items_xml(URLBL_OPTIONS, options)
            + "".join("<allow>" + items_xml(URLBL_RULE, r) + "</allow>"
                      for r in allow)
            + "".join("<deny>" + items_xml(URLBL_RULE, r) + "</deny>"
                      for r in deny)
            + "</urlblacklist>")


def profiles_section(*rules):
    """The whole "profiles" block with these rules (dicts over
    PROFILE_RULE)."""
    return "<profiles>" + "".join(
        "<rule>" + items_xml(PROFILE_RULE, r) + "</rule>" for r in rules) \
        + "</profiles>"


def limits_section(*rules, enabled=True):
    """The whole "limits" block, on unless enabled is false, with these
    rules (dicts over LIMIT_RULE)."""
    return "<limits><enabled>%s</enabled>" % ("true" if enabled else "false") \
        + "".join("<rule>" + items_xml(LIMIT_RULE, r) + "</rule>"
                  for r in rules) + "</limits>"


SCANLET_RULE = [
    ("enabled", "true"), ("comment", ""), ("profiles", ""), ("page", ""),
    ("depth", "3"), ("options", "archive,noheur")]


def scanlet_section(enabled=True, page="", rules=({},)):
    """The whole "scanlet" block for Daemon(sections=...): the switch, the
    default page and one rule per dict of rules (fields over
    SCANLET_RULE's: enabled, no profiles, depth 3, archive and noheur)."""
    return ("<scanlet><enabled>%s</enabled><page>%s</page>"
            % ("true" if enabled else "false", page)
            + "".join("<rule>" + items_xml(SCANLET_RULE, r) + "</rule>"
                      for r in rules)
            + "</scanlet>")


CLAMAV_RULE = [
    ("enabled", "true"), ("comment", "e2e"), ("groups", ""), ("profiles", ""),
    ("page", "")]


def clamav_section(host="127.0.0.1", port=3310, enabled=True, page="",
                   rules=({},)):
    """The whole "clamav" block for Daemon(sections=...): the switch, the
    daemon's address (a host, or a local socket path) and port, the
    default page and one rule per dict of rules (fields over
    CLAMAV_RULE's: enabled, no groups or profiles, no page)."""
    return ("<clamav><enabled>%s</enabled><host>%s</host><port>%d</port>"
            "<page>%s</page>"
            % ("true" if enabled else "false", host, port, page)
            + "".join("<rule>" + items_xml(CLAMAV_RULE, r) + "</rule>"
                      for r in rules)
            + "</clamav>")


CLAMD = "/usr/sbin/clamd"
SIGTOOL = "/usr/bin/sigtool"

# The body the test signature names, and the name clamd reports for it.
CLAMAV_FIXTURE = b"tallowfen ClamAV fixture: the test signature names this body\n"
CLAMAV_VIRUS = "Tallowfen.Test.Sig.UNOFFICIAL"


class Clamd:
    """A real clamd (packages clamav-daemon and clamav) in tmp/NAME, in the
    foreground: TCP on a free port of 127.0.0.1 (port) and a local socket
    (socket), a database of one signature, the MD5 of CLAMAV_FIXTURE
    (written to fixture) made with sigtool and named "Tallowfen.Test.Sig",
    so that it starts in a moment; StreamMaxLength stream_max. Ready once
    "nPING" answers "PONG". scans() counts the streams its log shows
    scanned; stop() ends it by its pid."""

    def __init__(self, tmp, name="clamd", stream_max="1M"):
        self.dir = os.path.join(tmp, name)
        database = os.path.join(self.dir, "db")
        os.makedirs(database)
        self.fixture = os.path.join(self.dir, "fixture.bin")
        with open(self.fixture, "wb") as f:
            f.write(CLAMAV_FIXTURE)
        md5 = subprocess.run([SIGTOOL, "--md5", self.fixture], check=True,
                             stdout=subprocess.PIPE).stdout.decode()
        digest, size, _ = md5.strip().split(":", 2)
        with open(os.path.join(database, "test.hdb"), "w") as f:
            f.write("%s:%s:Tallowfen.Test.Sig\n" % (digest, size))
        self.port = free_port()
        self.socket = os.path.join(self.dir, "clamd.sock")
        self.logfile = os.path.join(self.dir, "clamd.log")
        self.pidfile = os.path.join(self.dir, "clamd.pid")
        conf = os.path.join(self.dir, "clamd.conf")
        with open(conf, "w") as f:
            f.write("Foreground yes\nDatabaseDirectory %s\nTCPSocket %d\n"
                    "TCPAddr 127.0.0.1\nLocalSocket %s\nLogFile %s\n"
                    "LogClean yes\nStreamMaxLength %s\nPidFile %s\n"
                    % (database, self.port, self.socket, self.logfile,
                       stream_max, self.pidfile))
        self.out = open(os.path.join(self.dir, "stdout"), "ab")
        self.proc = subprocess.Popen([CLAMD, "-c", conf], stdout=self.out,
                                     stderr=subprocess.STDOUT)
        if not wait_until(lambda: self.ping() or self.proc.poll() is not None,
                          START_DEADLINE) or self.proc.poll() is not None:
            self.stop()
            raise RuntimeError("clamd did not start")

    def ping(self):
        try:
            with socket.create_connection(("127.0.0.1", self.port), 1) as s:
                s.sendall(b"nPING\n")
                return s.recv(16) == b"PONG\n"
        except OSError:
            return False

    def log(self):
        return read_file(self.logfile).decode("latin-1")

    def scans(self):
        """Streams scanned so far, by the lines clamd logs for them."""
        return len(re.findall(r"(?m)stream\([^)]*\): ", self.log()))

    def stop(self):
        text = read_file(self.pidfile).decode("latin-1").strip()
        pid = int(text) if text.isdigit() else self.proc.pid
        if self.proc.poll() is None:
            os.kill(pid, signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.out.close()


# A rule of the "external" section in definition order, with the defaults
# of a new rule (external_section).
EXTERNAL_RULE = [
    ("enabled", "true"), ("comment", "e2e"), ("groups", ""), ("profiles", ""),
    ("command", ""), ("input", "pipe"), ("stages", "request"),
    ("type", "parser"), ("headers", ""),
]


def external_section(rules=(), enabled=True):
    """The whole "external" block for Daemon(sections=...): the switch and
    one program rule per dict of rules (fields over EXTERNAL_RULE's: a
    parser on requests, input on a pipe, no heads in front). Values are
    written as given (escape "<" and "&" yourself)."""
    return ("<external><enabled>%s</enabled>"
            % ("true" if enabled else "false")
            + "".join("<program>" + items_xml(EXTERNAL_RULE, r) + "</program>"
                      for r in rules)
            + "</external>")


def log_records(path):
    """Records of an access or extended log: split on "\\n", without the
    "#" legend and the empty line after it."""
    try:
        with open(path, "rb") as f:
            text = f.read().decode("latin-1")
    except FileNotFoundError:
        return []
    return [line for line in text.split("\n")
            if line and not line.startswith("#")]


def parse_access(line):
    f = line.split(" ")
    code, _, status = f[3].partition("/")
    return {"client": f[2], "code": code, "status": int(status),
            "size": int(f[4]), "method": f[5], "url": f[6], "user": f[7],
            "peer": f[8], "mime": f[9], "line": line}


def parse_extended(line):
    m = EXTENDED_RE.match(line)
    if not m:
        return {"url": None, "line": line}
    g = m.groups()
    return {"client": g[2], "user": g[3], "method": g[6], "url": g[7],
            "status": int(g[8]), "size": int(g[9]), "mime": g[12],
            "filter": g[13], "profiles": g[14], "line": line}


def header_of(record, name):
    """The last value of a header the origin recorded for a request."""
    values = [v for n, v in record["headers"] if n.lower() == name.lower()]
    return values[-1] if values else None


class Reply:
    """One transfer of a curl run: its header blocks and body."""

    def __init__(self, head, body):
        self.head = head
        self.body = body
        blocks = [b for b in head.split("\r\n\r\n") if b.strip()]
        self.blocks = blocks
        last = blocks[-1].split("\r\n") if blocks else [""]
        self.status_line = last[0]
        parts = self.status_line.split(" ")
        self.status = int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else None
        self.headers = []
        for line in last[1:]:
            name, _, value = line.partition(":")
            self.headers.append((name.strip().lower(), value.strip()))

    def header(self, name):
        values = [v for n, v in self.headers if n == name.lower()]
        return values[-1] if values else None


class Curl:
    """What one curl run left: its exit code, its -v trace, the time it
    took and a Reply per transfer; status, headers and body are the first
    transfer's."""

    def __init__(self, rc, trace, elapsed, replies):
        self.rc = rc
        self.trace = trace
        self.elapsed = elapsed
        self.replies = replies
        self.status = replies[0].status
        self.headers = replies[0].head
        self.body = replies[0].body


def curl(port, url, *opts, proxy=True, timeout=CURL_TIMEOUT, then=()):
    """One curl run: url with opts, then each (url, opts) of then after
    --next, sharing curl's connection cache. Each transfer goes through
    the daemon on port (proxy=False: straight to its URL) and gives up
    after timeout seconds; TLS certificates are not checked."""
    argv = [CURL, "-s", "-S", "-v"]
    files = []
    with tempfile.TemporaryDirectory(prefix="tallowfen-curl-") as tmp:
        for i, (target, options) in enumerate([(url, opts)] + list(then)):
            head = os.path.join(tmp, "%d.head" % i)
            body = os.path.join(tmp, "%d.body" % i)
            files.append((head, body))
            if i:
                argv.append("--next")
            argv += ["-k", "-m", str(timeout), "-D", head, "-o", body]
            if proxy:
                argv += ["-x", "127.0.0.1:%d" % port]
            argv += list(options) + [target]
        start = time.time()
        run = subprocess.run(argv, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, timeout=timeout + 10)
        elapsed = time.time() - start
        replies = [Reply(read_file(head).decode("latin-1"), read_file(body))
                   for head, body in files]
    return Curl(run.returncode, run.stderr.decode("latin-1"), elapsed,
                replies)


def exchange_raw(port, data, timeout=5.0, source=None):
    """Sends data to the daemon on port over a new loopback connection
    (bound to source, another address of 127.0.0.0/8, when given) and
    reads until the daemon closes it or timeout seconds pass. Returns the
    bytes read and whether the daemon closed the connection."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        s.settimeout(timeout)
        if source is not None:
            s.bind((source, 0))
        s.connect(("127.0.0.1", port))
        s.sendall(data)
        # A bytearray grows in place: joining bytes objects copies the
        # whole reply for every chunk.
        out = bytearray()
        deadline = time.time() + timeout
        while time.time() < deadline:
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                return bytes(out), False
            except ConnectionResetError:
                return bytes(out), True
            if not chunk:
                return bytes(out), True
            out += chunk
        return bytes(out), False
    finally:
        s.close()


def split_reply(data):
    """(status, [(name, value)], body) of the first response in data;
    status 0 when data holds no response head."""
    head, sep, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    m = re.match(r"HTTP/1\.[01] (\d{3})", lines[0]) if sep else None
    if not m:
        return 0, [], data
    headers = []
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.append((name, value.strip()))
    return int(m.group(1)), headers, body


class Origin:
    """One run of tests/origin/origin.py."""

    def __init__(self, tmp, idle_ms=None, strict=False, files=None):
        self.record = os.path.join(tmp, "origin-%d.jsonl" % next(TOKENS))
        args = [PYTHON, ORIGIN, self.record]
        if idle_ms is not None:
            args += ["--idle", str(idle_ms)]
        if strict:
            args.append("--strict")
        if files is not None:
            args += ["--files", files]
        self.proc, self.port = start_reporting(args, self.record + ".err")
        self.host = "127.0.0.1:%d" % self.port

    def url(self, path):
        return "http://%s/%s" % (self.host, path.lstrip("/"))

    def records(self):
        with open(self.record) as f:
            return [json.loads(line) for line in f if line.strip()]

    def requests(self, marker):
        return [r for r in self.records()
                if r["event"] == "request" and marker in r["target"]]

    def requests_of(self, marker):
        """The requests whose path holds marker as a whole segment (so
        token "id=t1" is not found in ".../id=t12")."""
        return [r for r in self.records()
                if r["event"] == "request"
                and marker in r["target"].partition("?")[0].split("/")]

    def request(self, marker):
        """The one request whose target holds marker."""
        found = wait_until(lambda: self.requests(marker), 3.0)
        if len(found) != 1:
            raise AssertionError("origin saw %d requests for %s"
                                 % (len(found), marker))
        return found[0]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()


# The README's start of a daemon from the top of the tree, less its -L.
README_DAEMON_ARGS = [
    "-j", "1",
    "-s", "conf/section.xml", "-c", "conf/tallowfen.xml", "-m", "build/modules/",
    "-l", "var/tallowfen.log", "-a", "var/access.log", "-e", "var/extended.log",
    "-r", "var/performance.log", "-p", "var/tallowfen.pid"]

# Seconds a start command may take (the daemon's own bound and a margin),
# and a foreground daemon until it listens (a sanitizer build on a busy
# machine takes many seconds).
START_TIMEOUT = 70


def become_subreaper():
    """Orphaned descendants (a detached daemon) become this process's
    children, so their exit statuses can be collected."""
    PR_SET_CHILD_SUBREAPER = 36
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)


def daemons_running():
    """Children of this process running the daemon binary, zombies reaped."""
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            break
        if pid == 0:
            break
    found = []
    binary = os.path.realpath(DAEMON)
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            if int(fields[1]) == os.getpid() and fields[0] != "Z" \
                    and os.path.realpath("/proc/%s/exe" % entry) == binary:
                found.append(int(entry))
        except (OSError, IndexError, ValueError):
            continue
    return found


class Daemon:
    """The daemon under test, with its files in a directory of its own
    (the arguments are described at the top of this file)."""

    def __init__(self, tmp, name, rule=None, pages=(), permissions=None,
                 sections=None, options=None, args=(), env=None,
                 detach=False, must_start=True, wrap=(), nofile=None,
                 config=True):
        self.dir = os.path.join(tmp, name)
        self.config = config
        self.detach = detach
        self.nofile = nofile
        self.pid = None
        self.pidfile = None
        if detach:
            self._lay_out_tree(rule, pages, permissions, sections, options)
            self.port = free_port()
            self._start_detached(args, env, must_start)
            self.unnamed = 0
            return
        os.makedirs(os.path.join(self.dir, "var", "tmp"))
        os.makedirs(os.path.join(self.dir, "var", "cache"))
        self.conf = os.path.join(self.dir, "tallowfen.xml")
        self.access = os.path.join(self.dir, "access.log")
        self.extended = os.path.join(self.dir, "extended.log")
        self.native = os.path.join(self.dir, "tallowfen.log")
        self.pages = [dict(p) for p in pages]
        for page in self.pages:
            if "content" in page:
                path = os.path.join(self.dir, page.pop("content_name"))
                with open(path, "w") as f:
                    f.write(page.pop("content"))
                page["file"] = path
        write_config(self.conf, rule, self.pages, permissions, sections,
                     options)
        self.args = list(args)
        self.env = env
        self.wrap = list(wrap)
        self.out = None
        self.start(must_start)
        # Records expected without a URL of their own (the refusals the
        # request road answers before it sets the URL).
        self.unnamed = 0

    def start(self, must_start=True):
        """Runs the daemon in the foreground on a new free port: at
        construction, and again after stop() or kill() for a restart on
        the same directory and logs."""
        self.port = free_port()
        self.pid = None
        if self.out is not None:
            self.out.close()
        self.out = open(os.path.join(self.dir, "stdout"), "ab")
        mark = self.mark()
        self.proc = subprocess.Popen(
            self.wrap + [
                DAEMON, "-f"] + (["-c", self.conf] if self.config else []) + [
                "-s", os.path.join(SOURCE_DIR, "conf", "section.xml"),
                "-L", "127.0.0.1:%d" % self.port, "-a", self.access,
                "-e", self.extended, "-l", self.native, "-d", "268435455"]
            + self.args,
            cwd=self.dir, env=sanitizer_env(self.dir, self.env),
            stdout=self.out, stderr=subprocess.STDOUT,
            preexec_fn=self._limit_descriptors if self.nofile else None)
        listening = "listening on 127.0.0.1:%d" % self.port
        if not wait_until(lambda: listening in self._native_text()[mark:]
                          or self.proc.poll() is not None, START_DEADLINE):
            self.proc.kill()
            self.proc.wait()
            self.out.close()
            raise RuntimeError("daemon did not start listening")
        if self.proc.poll() is not None and must_start:
            raise RuntimeError("daemon exited with %d" % self.proc.returncode)
        self.pid = self.proc.pid

    def _limit_descriptors(self):
        """In the child before the daemon runs: at most nofile open
        descriptors (the soft limit, as "ulimit -n" sets it)."""
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        resource.setrlimit(resource.RLIMIT_NOFILE, (self.nofile, hard))

    def _lay_out_tree(self, rule, pages, permissions, sections, options):
        """tmp/name as the top of a tree: the section file and the edited
        sample configuration under conf/, build/modules/, var/."""
        for sub in ("conf", "build/modules", "var/tmp", "var/cache",
                    "var/zonetags", "var/urlblacklist"):
            os.makedirs(os.path.join(self.dir, sub))
        with open(os.path.join(SOURCE_DIR, "conf", "section.xml"), "rb") as f:
            definitions = f.read()
        with open(os.path.join(self.dir, "conf", "section.xml"), "wb") as f:
            f.write(definitions)
        self.conf = os.path.join(self.dir, "conf", "tallowfen.xml")
        # The configuration's paths stay relative (var/cache ...): the
        # daemon takes them relative to the directory it starts in.
        write_config(self.conf, rule, pages, permissions, sections, options)
        self.access = os.path.join(self.dir, "var", "access.log")
        self.extended = os.path.join(self.dir, "var", "extended.log")
        self.native = os.path.join(self.dir, "var", "tallowfen.log")
        self.pidfile = os.path.join(self.dir, "var", "tallowfen.pid")

    def _start_detached(self, args, env, must_start):
        become_subreaper()
        self.proc = None
        run = subprocess.run(
            [DAEMON, "-L", "127.0.0.1:%d" % self.port] + README_DAEMON_ARGS
            + list(args),
            cwd=self.dir, env=sanitizer_env(self.dir, env),
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, timeout=START_TIMEOUT)
        self.start_status = run.returncode
        self.start_out = run.stdout.decode("latin-1")
        self.start_err = run.stderr.decode("latin-1")
        text = read_file(self.pidfile).decode("latin-1").strip()
        if run.returncode == 0 and text.isdigit():
            self.pid = int(text)
        elif must_start:
            raise RuntimeError("daemon did not start: %d %s"
                               % (run.returncode, self.start_err))

    def logs_settled(self):
        """Waits until the daemon's log writers have written what it
        logged so far (nothing to wait for before it starts or once it has
        ended)."""
        if getattr(self, "proc", None) is not None or getattr(self, "pid", None) is not None:
            if self.alive():
                logs_settled(self.native, self.access, self.extended)

    def _native_text(self):
        try:
            with open(self.native, "rb") as f:
                return f.read().decode("latin-1")
        except FileNotFoundError:
            return ""

    def log(self):
        self.logs_settled()
        return self._native_text()

    def mark(self):
        return len(self.log())

    def log_since(self, mark):
        return self.log()[mark:]

    def wait_log(self, mark, text, timeout=WAIT_DEFAULT):
        return wait_until(lambda: text in self._native_text()[mark:], timeout)

    def access_records(self):
        self.logs_settled()
        return [parse_access(r) for r in log_records(self.access)]

    def extended_records(self):
        self.logs_settled()
        return [parse_extended(r) for r in log_records(self.extended)]

    def counts(self):
        self.logs_settled()
        return len(log_records(self.access)), len(log_records(self.extended))

    def alive(self):
        if self.proc is None:
            return self.pid is not None and self._detached_status() is None
        return self.proc.poll() is None

    def _detached_status(self):
        """The detached daemon's exit status once it ended, else None."""
        if getattr(self, "status", None) is not None:
            return self.status
        try:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
        except ChildProcessError:
            return None
        if pid == 0:
            return None
        self.status = os.waitstatus_to_exitcode(status)
        return self.status

    def _stop_detached(self, timeout):
        if self.pid is None:
            return None
        if self._detached_status() is None:
            os.kill(self.pid, signal.SIGTERM)
        if wait_until(lambda: self._detached_status() is not None, timeout):
            return self.status
        os.kill(self.pid, signal.SIGKILL)
        os.waitpid(self.pid, 0)
        return None

    def kill(self):
        """SIGKILL, for a crash; the exit status."""
        self.proc.kill()
        return self.proc.wait()

    def stop(self, timeout=15.0):
        """SIGTERM; the exit status (None when it had to be killed). A
        sanitizer report of the daemon raises AssertionError."""
        status = self._stop(timeout)
        reports = sanitizer_reports(self.dir)
        if reports:
            raise AssertionError("sanitizer report of the daemon in %s:\n%s"
                                 % (self.dir, reports))
        return status

    def _stop(self, timeout):
        if self.proc is None:
            return self._stop_detached(timeout)
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                self.out.close()
                return None
        self.out.close()
        return self.proc.returncode


def module_origin_start(peers, name):
    """Module set-up of a module with one scripted origin: a temporary
    directory in peers["tmp"] and the origin in peers["origin"]. The
    module's clean-up, registered first, stops them even when the rest of
    the set-up fails."""
    peers["tmp"] = temp_dir(name)
    unittest.addModuleCleanup(module_origin_stop, peers)
    peers["origin"] = Origin(peers["tmp"])


def module_origin_stop(peers):
    """Module tear-down for module_origin_start: stops the origin and
    removes the directory unless TALLOWFEN_E2E_KEEP is set; again, or
    before the origin started, it does what is left."""
    if peers.get("origin") is not None:
        peers["origin"].stop()
    if not os.environ.get("TALLOWFEN_E2E_KEEP") and peers.get("tmp"):
        shutil.rmtree(peers["tmp"], ignore_errors=True)


class StoreDaemonCase(unittest.TestCase):
    """One daemon per class, with a cache store of its own under the
    module's directory. PEERS is the module's peers (module_origin_start);
    daemon_arguments() gives the Daemon arguments after the directory and
    the name (by default the cache section with that store)."""

    PEERS = None

    @classmethod
    def setUpClass(cls):
        cls.origin = cls.PEERS["origin"]
        cls.store = os.path.join(cls.PEERS["tmp"], cls.__name__ + "-store")
        os.makedirs(cls.store)
        cls.daemon = Daemon(cls.PEERS["tmp"], cls.__name__, **cls.daemon_arguments())
        # a subclass whose own set-up fails after this still stops it
        cls.addClassCleanup(cls.daemon.stop)

    @classmethod
    def daemon_arguments(cls):
        return {"sections": {"cache": cache_section(cls.store)}}

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()

    def curl_ok(self, url, *opts, timeout=CURL_TIMEOUT):
        """curl through the daemon; the run, which must have succeeded."""
        run = curl(self.daemon.port, url, *opts, timeout=timeout)
        self.assertEqual(run.rc, 0, run.trace)
        return run


DNSMASQ = "/usr/sbin/dnsmasq"


class PrivateDNS:
    """dnsmasq on a loopback address of its own (127.0.53.N, port 53) and
    the files that point a daemon at it (see the top of this file). Its
    log is tmp/NAME/dnsmasq.log."""

    def __init__(self, tmp, records=(), addresses=(), name="dns"):
        self.dir = os.path.join(tmp, name)
        os.makedirs(self.dir)
        self.logfile = os.path.join(self.dir, "dnsmasq.log")
        self.resolv = os.path.join(self.dir, "resolv.conf")
        self.hosts = os.path.join(self.dir, "hosts")
        self.address = self._free_address()
        with open(self.resolv, "w") as f:
            f.write("nameserver %s\noptions timeout:1 attempts:1\n"
                    % self.address)
        with open(self.hosts, "w") as f:
            f.write("127.0.0.1 localhost\n")
        args = [DNSMASQ, "--keep-in-foreground", "--conf-file=/dev/null",
                "--no-resolv", "--no-hosts", "--bind-interfaces",
                "--listen-address=" + self.address, "--port=53",
                "--pid-file=", "--user=root", "--log-queries",
                "--log-facility=" + self.logfile,
                "--local=/test/", "--local=/example/"]
        args += ["--host-record=%s,%s" % r for r in records]
        args += ["--address=/%s/%s" % a for a in addresses]
        self.out = open(os.path.join(self.dir, "stdout"), "ab")
        self.proc = subprocess.Popen(args, stdout=self.out,
                                     stderr=subprocess.STDOUT)
        if not wait_until(lambda: "cleared cache" in self.log()
                          or self.proc.poll() is not None, START_DEADLINE):
            self.stop()
            raise RuntimeError("dnsmasq did not start")
        if self.proc.poll() is not None:
            self.out.close()
            raise RuntimeError("dnsmasq exited with %d: %s"
                               % (self.proc.returncode, self.log()))

    @staticmethod
    def _free_address():
        """The first 127.0.53.N whose port 53 is free for UDP and TCP."""
        for n in range(1 + os.getpid() % 200, 255):
            address = "127.0.53.%d" % n
            try:
                with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u, \
                        socket.socket() as t:
                    u.bind((address, 53))
                    t.bind((address, 53))
                return address
            except OSError:
                continue
        raise RuntimeError("no free 127.0.53.N address")

    def wrap(self):
        """The Daemon wrap: a mount namespace whose /etc/resolv.conf and
        /etc/hosts are this resolver's files."""
        return resolver_wrap(self.resolv, self.hosts)

    def log(self):
        return read_file(self.logfile).decode("latin-1")

    def queries(self, name):
        """How many A queries for name the log shows."""
        return self.log().count("query[A] %s from " % name)

    def stop(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                os.kill(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.out.close()


def resolver_wrap(resolv, hosts, unshare=("unshare", "-m")):
    """The Daemon wrap that runs the daemon in a mount namespace whose
    /etc/resolv.conf and /etc/hosts are the files given."""
    return list(unshare) + [
        "--", "sh", "-c",
        'mount --bind "$0" /etc/resolv.conf'
        ' && mount --bind "$1" /etc/hosts && shift && exec "$@"',
        resolv, hosts]


# Host names that need escaping wherever a page shows them; a test's
# private_resolver(directory, STATUS_HOSTILE_HOSTS) maps them to 127.0.0.1
# (glibc's files back-end takes such names), so they reach the DNS cache,
# the server pool and the statistics for real.
STATUS_HOSTILE_HOSTS = ("x<b>y.test", "q\"u'o.test")


def private_resolver(directory, names):
    """PrivateDNS's hosts-file mode without a server: a hosts file where
    each of names (and localhost) is 127.0.0.1 and a resolver file naming
    127.0.0.1, where nothing answers on port 53, so every other look-up
    fails at once. Returns the Daemon wrap, or None when no mount
    namespace can be made (unshare -m, then unshare -rm); the cases that
    need it then skip."""
    hosts = os.path.join(directory, "resolver-hosts")
    resolv = os.path.join(directory, "resolver-resolv.conf")
    with open(hosts, "w") as f:
        f.write("127.0.0.1 localhost\n")
        for name in names:
            f.write("127.0.0.1 %s\n" % name)
    with open(resolv, "w") as f:
        f.write("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")
    for unshare in (("unshare", "-m"), ("unshare", "-rm")):
        probe = resolver_wrap(resolv, hosts, unshare) + ["true"]
        try:
            if subprocess.run(probe, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL,
                              timeout=10).returncode == 0:
                return resolver_wrap(resolv, hosts, unshare)
        except (OSError, subprocess.TimeoutExpired):
            continue
    return None


def interface_name():
    """The web interface's host name, INTERFACE_HOSTNAME of src/interface.h."""
    with open(os.path.join(SOURCE_DIR, "src", "interface.h")) as f:
        found = re.search(r'#define INTERFACE_HOSTNAME "([^"]+)"', f.read())
    return found.group(1)


# Elements the interface's pages write.
HTML_ELEMENTS = {
    "html", "head", "title", "body", "div", "table", "tbody", "tr", "td",
    "th", "form", "input", "select", "option", "textarea", "a", "br", "b",
    "i", "img", "script", "style", "link", "meta", "span", "font", "p",
    "ul", "li", "center", "hr", "pre", "h1", "h2", "h3", "label", "small",
    "strong", "em", "nobr", "thead", "noscript",
}

# Parse errors every page may give: the HTML 4.01 document type line.
HTML_ALWAYS_ALLOWED = ("unknown-doctype",)

# What the section editor's markup gives (rows closed in odd order, forms
# opened between table rows, a subsection's table opened inside the
# section's table); pages that hold it pass these as allowed.
HTML_SECTION_ALLOWED = (
    "unexpected-end-tag-in-table-body", "unexpected-end-tag-in-table-row",
    "unexpected-form-in-table", "unexpected-hidden-input-in-table",
    "unexpected-end-tag-implies-table-voodoo", "unexpected-end-tag",
    "unexpected-start-tag-implies-end-tag",
)


def html_check(body, allowed=()):
    """Parses an HTML page with html5lib (not strict) and raises
    AssertionError on a parse error other than the document type line and
    the codes in allowed, or on an element the pages never write. Returns
    the parsed tree (xml.etree elements, namespace stripped from tags)."""
    import html5lib
    if isinstance(body, bytes):
        body = body.decode("latin-1")
    parser = html5lib.HTMLParser(strict=False,
                                 namespaceHTMLElements=False)
    tree = parser.parse(body)
    errors = [e for e in parser.errors
              if e[1] not in HTML_ALWAYS_ALLOWED and e[1] not in allowed]
    if errors:
        raise AssertionError("HTML parse errors: %r" % (errors[:5],))
    strange = sorted({e.tag for e in tree.iter() if isinstance(e.tag, str)}
                     - HTML_ELEMENTS)
    if strange:
        raise AssertionError("unexpected elements: %r" % strange)
    return tree


def form_inputs(body, marker):
    """name -> value of the inputs, selections and text areas of the form
    that holds marker, as a browser would post them."""
    text = body.decode("latin-1")
    start = text.rfind("<form", 0, text.index(marker))
    end = text.find("<form", start + len(marker))
    part = text[start:end if end != -1 else len(text)]
    fields = {}
    for tag in re.finditer(r"<input([^>]*)>", part):
        attrs = dict(re.findall(r'(\w+)="([^"]*)"', tag.group(1)))
        kind = attrs.get("type", "text")
        if "name" not in attrs or kind == "submit":
            continue
        if kind in ("checkbox", "radio") and "checked" not in tag.group(1):
            continue
        fields[attrs["name"]] = html.unescape(attrs.get("value", ""))
    for choice in re.finditer(r'<select name="([^"]*)"[^>]*>(.*?)</select>', part, re.S):
        chosen = re.search(r'<option value="([^"]*)" selected', choice.group(2))
        if chosen:
            fields[choice.group(1)] = html.unescape(chosen.group(1))
    for area in re.finditer(r'<textarea name="([^"]*)"[^>]*>(.*?)</textarea>', part, re.S):
        fields[area.group(1)] = html.unescape(area.group(2))
    return fields


CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"


def browser_missing():
    """Why no browser can be started (None when one can): Selenium,
    Chromium or chromedriver is not installed."""
    try:
        import selenium  # noqa: F401
    except ImportError:
        return "Selenium is not installed"
    for path in (CHROMIUM, CHROMEDRIVER):
        if not os.path.exists(path):
            return "%s is not installed" % path
    return None


def browser_start(tmp, port):
    """Headless Chromium under Selenium with its profile in tmp/chromium,
    every request through the daemon on port (loopback included) and no
    name resolved by the browser itself; pages load within 15 s. The
    caller quits the driver."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu",
                     "--no-first-run", "--disable-background-networking",
                     "--disable-component-update", "--disable-sync",
                     "--disable-default-apps", "--disable-extensions",
                     "--user-data-dir=" + os.path.join(tmp, "chromium"),
                     "--proxy-server=http://127.0.0.1:%d" % port,
                     "--proxy-bypass-list=<-loopback>",
                     "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1"):
        options.add_argument(argument)
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
    driver.set_page_load_timeout(WAIT_DEFAULT)
    return driver

def interface_page(port, path, *opts):
    """One page of the web interface of the daemon on port, sent with the
    interface's Referer."""
    name = interface_name()
    return curl(port, "http://%s/%s" % (name, path), "-e", "http://%s/" % name, *opts)


def interface_post(port, fields):
    """A form post of fields (name -> value) to "/config"."""
    args = []
    for name, value in fields.items():
        args += ["--data-urlencode", "%s=%s" % (name, value)]
    return interface_page(port, "config", *args)


def interface_xml(port):
    """"/xml" of the daemon on port: (Curl, the parsed root element)."""
    import xml.etree.ElementTree as ET
    run = curl(port, "http://%s/xml" % interface_name())
    return run, ET.fromstring(run.body)


def interface_add_item(port, section, subsection, fields):
    """Adds an item to a subsection through the section page's own "add"
    dialog; fields ("F<n>" -> value) over the dialog's defaults."""
    body = interface_page(port, "config?section=" + section).body
    add = [html.unescape(h) for h in re.findall(r'href="(config\?[^"]*)"', body.decode("latin-1"))
           if "subsection=%s&dialog=show" % subsection in html.unescape(h)
           and "id=" not in html.unescape(h)][0]
    form = interface_page(port, add).body
    values = form_inputs(form, 'name="action" value="add"')
    values.update(fields)
    return interface_post(port, values)


def interface_set_options(port, section, fields):
    """A "global" post of a section: fields ("F<n>" -> value) over the
    form's current values."""
    body = interface_page(port, "config?section=" + section).body
    values = form_inputs(body, 'name="action" value="global"')
    values.update(fields)
    return interface_post(port, values)


def last_modified(run):
    """The Last-Modified text of a Curl's first reply, or None."""
    found = re.search(r"(?mi)^Last-Modified: (.*?)\r?$", run.headers)
    return found.group(1) if found else None


class MasterStub:
    """tests/peers/fetch_server.py in "master DIR" mode: a proxy's "/xml"
    page as the files of its directory say (serve() rewrites them)."""

    def __init__(self, tmp):
        self.dir = os.path.join(tmp, "stub")
        os.makedirs(self.dir)
        self.log = os.path.join(tmp, "stub.log")
        server = os.path.join(SOURCE_DIR, "tests", "peers", "fetch_server.py")
        self.proc, self.port = start_reporting(
            [PYTHON, server, self.log, "master", self.dir], self.log + ".err")

    def serve(self, body=b"", modified=None, status="200", fault=""):
        for name, value in (("body", body), ("status", status), ("fault", fault)):
            with open(os.path.join(self.dir, name), "wb") as f:
                f.write(value if isinstance(value, bytes) else value.encode())
        path = os.path.join(self.dir, "last-modified")
        if modified is None:
            if os.path.exists(path):
                os.unlink(path)
        else:
            with open(path, "w") as f:
                f.write(modified)

    def requests(self):
        """How many request heads the stub has received."""
        try:
            with open(self.log) as f:
                return sum(1 for _ in f)
        except FileNotFoundError:
            return 0

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()


def peak_memory_kib(pid):
    """The peak resident size of a process (VmHWM), in KiB."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


TINYPROXY = "/usr/bin/tinyproxy"


def port_open(port):
    """Whether something accepts on 127.0.0.1:port."""
    try:
        socket.create_connection(("127.0.0.1", port), 0.2).close()
        return True
    except OSError:
        return False


class Peer:
    """A peer program in a session of its own, stopped by its pid."""

    def __init__(self, argv, port, log, timeout=START_DEADLINE):
        self.log = log
        self.out = open(log + ".out", "wb")
        self.proc = subprocess.Popen(argv, stdout=self.out,
                                     stderr=subprocess.STDOUT,
                                     start_new_session=True)
        if not wait_until(lambda: port_open(port)
                          or self.proc.poll() is not None, timeout):
            self.stop()
            raise RuntimeError("%s did not start listening" % argv[0])
        if self.proc.poll() is not None:
            raise RuntimeError("%s exited: %s" % (
                argv[0], read_file(log + ".out").decode("latin-1")))

    def text(self):
        return read_file(self.log).decode("latin-1")

    def stop(self):
        if self.proc.poll() is None:
            # The session holds the program's own helpers too.
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.out.close()


def tinyproxy(tmp, name="tinyproxy", extra=""):
    """tinyproxy on a free loopback port, allowing 127.0.0.1, with its
    configuration, log and pid files tmp/name.*; extra is appended to the
    configuration. Returns (port, Peer); the caller stops the Peer."""
    if not os.access(TINYPROXY, os.X_OK):
        raise unittest.SkipTest("%s is not installed" % TINYPROXY)
    port = free_port()
    log = os.path.join(tmp, name + ".log")
    conf = os.path.join(tmp, name + ".conf")
    with open(conf, "w") as f:
        f.write('Port %d\nListen 127.0.0.1\nTimeout 30\n'
                'LogFile "%s"\nLogLevel Info\nPidFile "%s"\n'
                'MaxClients 20\nAllow 127.0.0.1\n%s'
                % (port, log, os.path.join(tmp, name + ".pid"), extra))
    return port, Peer([TINYPROXY, "-d", "-c", conf], port, log)
