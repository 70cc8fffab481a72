#!/usr/bin/python3
"""End to end: the scanner plug-in binds by name to what the daemon
exports. Its dynamic symbols are compared with the daemon's and with the
TinyXML-2 library the daemon links, and the daemon is started with
LD_BIND_NOW=1, so a symbol that cannot be bound fails the load at once.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import DAEMON, SOURCE_DIR, Daemon  # noqa: E402

BUILD = os.environ.get("TALLOWFEN_BUILD", os.path.join(SOURCE_DIR, "build"))
MODULES = os.path.join(BUILD, "modules")
PLUGIN = os.path.join(MODULES, "libscanlet.so")

# What the plug-in takes from the daemon, demangled as nm -C prints it.
USED = [
    "putlog(int, char const*, ...)",
    "Section::Section(std::__cxx11::basic_string<char, std::char_traits<char>, "
    "std::allocator<char> >, int)",
    "Section::~Section()",
    "Section::read_lock()",
    "Section::unlock()",
    "typeinfo for Section",
    "Processors::Add(int (*)(CONNECTION_T*, Filebuf*), int)",
    "processors",
    "profile_find(StringList const&, StringList const&)",
    "CacheSection::flag_get(CACHEMAP*)",
    "cache_section",
    "general_section",
    "GeneralSection::tempdir_get[abi:cxx11]()",
    "Filebuf::Filebuf()",
    "Filebuf::~Filebuf()",
    "Filebuf::Add(void const*, unsigned long)",
    "Filebuf::Save(int)",
    "url_parse(char const*)",
    "url_free(URL*)",
    "http_fetch_wait(URL*, std::__cxx11::list<HTTP_HEADER, "
    "std::allocator<HTTP_HEADER> >*, int)",
    "httpresponse_free(HTTPRESPONSE*)",
    "reg_sub_compile(char const*, int)",
    "pcre_options(char const*)",
    "refusal_send(CONNECTION_T*, refusal_t const&)",
]


def nm(path, *opts):
    """(type, name) of every dynamic symbol, versions cut off."""
    out = subprocess.run(["nm", "-D"] + list(opts) + [path], check=True,
                         stdout=subprocess.PIPE).stdout.decode()
    symbols = []
    for line in out.splitlines():
        m = re.match(r"^(?:[0-9a-f]+)?\s+(\S)\s+(.*)$", line)
        if m:
            symbols.append((m.group(1), m.group(2).split("@")[0]))
    return symbols


def tinyxml2_library():
    out = subprocess.run(["ldd", DAEMON], check=True,
                         stdout=subprocess.PIPE).stdout.decode()
    m = re.search(r"libtinyxml2\S* => (\S+)", out)
    return m.group(1)


class Symbols(unittest.TestCase):
    def test_entry_point_and_no_second_definition(self):
        plugin = nm(PLUGIN, "--defined-only")
        self.assertIn(("T", "scanlet_load"), plugin)
        daemon = {name for _, name in nm(DAEMON, "--defined-only")}
        strong = {name for kind, name in plugin if kind in "TDBR"}
        self.assertEqual(strong & daemon, set())

    def test_what_it_uses_the_daemon_defines(self):
        undefined = {name for kind, name in nm(PLUGIN, "-C") if kind == "U"}
        daemon = {name for _, name in nm(DAEMON, "-C", "--defined-only")}
        for name in USED:
            with self.subTest(name=name):
                self.assertIn(name, undefined)
                self.assertIn(name, daemon)
        tinyxml = {name for _, name in nm(tinyxml2_library(), "-C", "--defined-only")}
        used_xml = [n for n in undefined if n.startswith("tinyxml2::")]
        self.assertTrue(used_xml)
        for name in used_xml:
            self.assertIn(name, tinyxml)

    def test_every_undefined_name_has_a_home(self):
        """Each unversioned undefined symbol (not from the C or C++
        runtime) is defined by the daemon or TinyXML-2."""
        raw = nm(PLUGIN)
        out = subprocess.run(["nm", "-D", PLUGIN], check=True,
                             stdout=subprocess.PIPE).stdout.decode()
        versioned = {line.split()[-1].split("@")[0] for line in out.splitlines()
                     if "@" in line}
        daemon = {name for _, name in nm(DAEMON, "--defined-only")}
        tinyxml = {name for _, name in nm(tinyxml2_library(), "--defined-only")}
        for kind, name in raw:
            if kind != "U" or name in versioned:
                continue
            with self.subTest(name=name):
                self.assertTrue(name in daemon or name in tinyxml)

    def test_links_only_the_runtime(self):
        out = subprocess.run(["readelf", "-d", PLUGIN], check=True,
                             stdout=subprocess.PIPE).stdout.decode()
        needed = set(re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out))
        allowed = {"libstdc++.so.6", "libm.so.6", "libgcc_s.so.1", "libc.so.6"}
        self.assertTrue(needed <= allowed, needed)

    def test_daemon_binds_it_at_once(self):
        tmp = tempfile.mkdtemp(prefix="tallowfen-e2e-symbols-")
        try:
            daemon = Daemon(tmp, "daemon", args=["-m", MODULES + "/"],
                            env={"LD_BIND_NOW": "1"})
            log = daemon.log()
            self.assertEqual(daemon.stop(), 0)
            first = log.find("module: initializing scanlet module")
            loaded = log.find("module: loaded %s" % PLUGIN)
            self.assertGreaterEqual(first, 0, log)
            self.assertGreater(loaded, first, log)
            self.assertNotIn("module: error", log)
        finally:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
