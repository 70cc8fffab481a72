#!/usr/bin/python3
"""The FTP gateway against a misbehaving server in passive mode and in
transfers (the greeting and login cases and the shared case runner are in
test_ftp_hostile.py).
"""
import os
import sys
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_ftp_hostile import HostileCases  # noqa: E402


class HostileData(HostileCases, unittest.TestCase):
    CASES = ["pasv_silent", "pasv_noparen", "pasv_five", "pasv_seven", "pasv_300", "pasv_port0",
             "pasv_long", "canary", "list_hold", "list_huge", "retr_longer", "retr_shorter",
             "retr_550", "link", "huge_size"]


if __name__ == "__main__":
    unittest.main()
