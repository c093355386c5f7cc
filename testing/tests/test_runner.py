"""Tests of the host-side test runner (testing/run): log parsing, judging, grouping, the
QEMU process handling and a whole run against a stand-in for QEMU and the kernel."""

import contextlib
import importlib.machinery
import importlib.util
import io
import json
import os
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest
from pathlib import Path

RUN = Path(__file__).resolve().parents[1] / "run"
_loader = importlib.machinery.SourceFileLoader("orvex_runner", str(RUN))
runner = importlib.util.module_from_spec(importlib.util.spec_from_loader("orvex_runner", _loader))
_loader.exec_module(runner)
boot_checks = runner.boot_checks

LOG = (
    "\x1bc\x1b[?7lSeaBIOS (version 1.16.2)\r\n"
    "[    0.000000] Orvex version 0.1\r\n"
    "[    0.010000] ktest: ok string.strlen\r\n"
    "ktest: ok string.memcpy\n"
    "[    0.020000] ktest: FAIL string.strcmp: lib/tests/string_test.cpp:42: expected a == b, "
    "got 1 (0x1) vs 2 (0x2)\r\n"
    "[    0.030000] bench: memcpy.copy_4k 1234 ns\n"
    "bench: memcpy.ratio 1.5 x\n"
    "[    0.040000] ktest: FAIL string.bug: lib/tests/string_test.cpp:50: expected no BUG: line\n"
    "[    0.050000] ktest: summary 2 passed, 2 failed\r\n"
)


def boot(text, status=1, timed_out=False):
    return runner.Boot(text, status, timed_out, False, 0.1, 5)


def ktest_log(cases, fails=(), tail=""):
    lines = [f"ktest: ok {c}" for c in cases] + [f"ktest: FAIL {c}: f.cpp:1: no" for c in fails]
    lines.append(f"ktest: summary {len(cases)} passed, {len(fails)} failed")
    return "\n".join(lines) + "\n" + tail


class ParseLogTest(unittest.TestCase):
    def test_protocol_lines_with_and_without_timestamps(self):
        info = runner.parse_log(LOG)
        self.assertEqual(info.ok, ["string.strlen", "string.memcpy"])
        self.assertEqual([n for n, _ in info.failed], ["string.strcmp", "string.bug"])
        self.assertEqual(info.failed[0][1],
                         "lib/tests/string_test.cpp:42: expected a == b, got 1 (0x1) vs 2 (0x2)")
        self.assertEqual(info.summary, (2, 2))
        self.assertEqual(info.bench, {"memcpy.copy_4k": {"value": 1234, "unit": "ns"},
                                      "memcpy.ratio": {"value": 1.5, "unit": "x"}})
        # A failure message quoting a crash marker is not a crash.
        self.assertEqual(info.crashes, [])

    def test_case_failing_twice_counts_once(self):
        info = runner.parse_log("ktest: FAIL a.b: f:1: one\nktest: FAIL a.b: f:2: two\n")
        self.assertEqual(info.failed, [("a.b", "f:1: one; f:2: two")])

    def test_crash_markers(self):
        for line in ("[    1.000000] Kernel panic - not syncing: VFS", "Oops: 0002 [#1]",
                     "BUG: unable to handle page fault", "general protection fault: 0000",
                     "PANIC: early exception 0x0e IP 10:ffffffff81000000"):
            with self.subTest(line=line):
                self.assertEqual(runner.parse_log(f"ok\n{line}\r\nmore\n").crashes, [line])

    def test_suite_listing(self):
        info = runner.parse_log("[ 0.1] ktest: suite string boot test\r\n"
                                "ktest: suite memcpy early bench\nktest: suite bogus soon test\n")
        self.assertEqual(info.suites, [("string", "boot", "test"), ("memcpy", "early", "bench")])


class TailTest(unittest.TestCase):
    def test_terminal_controls_removed(self):
        text = "".join(f"line {i}\r\n" for i in range(50)) + "\x1bc\x1b[?7l\x1b[2J\x1b[0mSeaBIOS\tx\r\n"
        lines = runner.tail(text)
        self.assertEqual(len(lines), runner.TAIL_LINES)
        self.assertEqual(lines[0], "line 11")
        self.assertEqual(lines[-1], "SeaBIOS\tx")


class JudgeKtestTest(unittest.TestCase):
    SUITES = ["a", "b"]

    def test_table(self):
        clean = ktest_log(["a.x", "b.y"])
        cases = [
            # description, log, status, timed out, failed entries, boot reason fragment
            ("all passed", clean, 1, False, [], None),
            ("failed case, status 3", ktest_log(["a.x"], ["b.y"]), 3, False, ["b.y"], None),
            ("case failing twice", ktest_log(["a.x"], ["b.y"]).replace(
                "ktest: summary", "ktest: FAIL b.y: f.cpp:2: again\nktest: summary"), 3, False,
             ["b.y"], None),
            ("failed case, status 1", ktest_log(["a.x"], ["b.y"]), 1, False,
             ["b.y", "g:boot"], "exit status 1, expected 3"),
            ("no failed case, status 3", clean, 3, False, ["g:boot"], "expected 1"),
            ("triple fault", "ktest: ok a.x\n", 0, False, ["g:boot"], "no summary"),
            ("summary disagrees", "ktest: ok a.x\nktest: ok b.y\nktest: summary 3 passed, 0 failed\n",
             1, False, ["g:boot"], "summary says 3 passed"),
            ("panic after summary", ktest_log(["a.x", "b.y"], tail="Kernel panic - not syncing\n"),
             1, False, ["g:boot"], "crashed: Kernel panic"),
            ("hang", "ktest: ok a.x\n", None, True, ["g:boot"], "timed out after 5 s"),
            ("unselected suite", ktest_log(["a.x", "b.y", "c.z"]), 1, False, ["g:boot"],
             "not selected: c"),
            ("silent suite", ktest_log(["a.x"]), 1, False, ["g:boot"], "no cases reported by: b"),
        ]
        for desc, log, status, timed_out, failed, reason in cases:
            with self.subTest(desc):
                out = runner.judge_ktest("g", boot(log, status, timed_out), self.SUITES)
                self.assertEqual([n for n, _ in out.failed], failed)
                if reason:
                    self.assertIn(reason, dict(out.failed)["g:boot"])

    def test_hang_keeps_cases_reported_so_far(self):
        out = runner.judge_ktest("g", boot("ktest: ok a.x\n", None, True), ["a"])
        self.assertEqual(out.passed, ["a.x"])
        self.assertIn("timed out", out.failed[0][1])
        self.assertIn("no summary", out.failed[0][1])


def user_log(cases, fails=(), tail=""):
    lines = ["[    1.000000] Run /init as init process"]
    lines += [f"[    1.100000] utest: ok {c}" for c in cases]
    lines += [f"[    1.200000] utest: FAIL {c}: status 1" for c in fails]
    lines.append(f"[    1.300000] utest: summary {len(cases)} passed, {len(fails)} failed")
    return "\n".join(lines) + "\n" + tail


class JudgeUserTest(unittest.TestCase):
    def test_table(self):
        panic = "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000\n"
        cases = [
            # description, log, timed out, failed entries, boot reason fragment
            ("all passed, init's end after the summary", user_log(["a.x", "b.y"], tail=panic),
             False, [], None),
            ("failed program", user_log(["a.x"], ["b"]), False, ["b"], None),
            ("no summary", "utest: ok a.x\n" + panic, False, ["u:boot"], "no summary"),
            ("oops before the summary", "utest: ok a.x\nOops: general protection fault\n"
             "utest: summary 1 passed, 0 failed\n", False, ["u:boot"], "crashed: Oops"),
            ("a program's own line naming a crash", user_log(["a.x"]).replace(
                "utest: ok a.x", "utest: ok a.x\nutest: FAIL a.y: saw Oops: in dmesg"), False,
             ["a.y", "u:boot"], "summary says 1 passed, 0 failed"),
            ("a program's own fault", "traps: t[46] general protection fault ip:401289\n"
             "utest: FAIL t: status 139\nutest: summary 0 passed, 1 failed\n", False, ["t"], None),
            ("summary disagrees", "utest: ok a.x\nutest: summary 2 passed, 0 failed\n", False,
             ["u:boot"], "the log shows 1 and 0"),
            ("hang", "utest: ok a.x\n", True, ["u:boot"], "timed out after 5 s"),
        ]
        for desc, log, timed_out, failed, reason in cases:
            with self.subTest(desc):
                out = runner.judge_user("u", boot(log, None, timed_out))
                self.assertEqual([n for n, _ in out.failed], failed)
                if reason:
                    self.assertIn(reason, dict(out.failed)["u:boot"])

    def test_skipped_without_a_loader(self):
        with tempfile.TemporaryDirectory() as tmp:
            out = runner.run_user("user:x", runner.USER_GROUPS[0], 5, Path(tmp) / "t.img",
                                  Path(tmp) / "t.elf")
        self.assertEqual((out.skipped, out.passed, out.failed), (1, [], []))
        self.assertIn("begin_new_exec", out.text)


class JudgeCheckTest(unittest.TestCase):
    def test_table(self):
        check = boot_checks.BootCheck("boot:x", expect=(r"Orvex version ", r"Command line: "), exit=0)
        log = "Orvex version 1\nCommand line: a\n"
        cases = [
            ("passes", check, log, 0, False, None),
            ("missing pattern", check, "Orvex version 1\n", 0, False, "missing /Command line: /"),
            ("forbidden pattern", check, log + "BUG: bad\n", 0, False, "forbidden /BUG:/: BUG: bad"),
            ("wrong exit", check, log, 1, False, "exit status 1, expected 0"),
            ("timeout", check, log, None, True, "timed out"),
            ("exit not awaited", boot_checks.BootCheck("boot:x", expect=("Orvex",)), log, None,
             False, None),
        ]
        for desc, chk, text, status, timed_out, reason in cases:
            with self.subTest(desc):
                out = runner.judge_check(chk, boot(text, status, timed_out))
                if reason is None:
                    self.assertEqual((out.passed, out.failed), (["boot:x"], []))
                else:
                    self.assertEqual(out.passed, [])
                    self.assertIn(reason, out.failed[0][1])

    def test_verify_problems_fail_the_check(self):
        chk = boot_checks.BootCheck("boot:x")
        out = runner.judge_check(chk, boot("", None), ["e2fsck: 3 errors"])
        self.assertEqual(out.failed, [("boot:x", "e2fsck: 3 errors")])


class JudgeUnittestTest(unittest.TestCase):
    """Judges the real output of python3 -m unittest on small test files."""

    def run_unittest(self, body):
        with tempfile.TemporaryDirectory() as tmp:
            Path(tmp, "test_sample.py").write_text(textwrap.dedent(body))
            proc = subprocess.run([sys.executable, "-m", "unittest", "-v", "test_sample.py"],
                                  cwd=tmp, capture_output=True, text=True)
        return runner.judge_unittest("host:s", proc.stdout + proc.stderr, proc.returncode)

    def test_mixed_results(self):
        out = self.run_unittest("""
            import unittest
            class T(unittest.TestCase):
                def test_ok(self): pass
                def test_ok2(self):
                    '''A docstring line.'''
                def test_fail(self): self.assertEqual(1, 2)
                def test_error(self): raise RuntimeError("x")
                @unittest.skip("later")
                def test_skip(self): pass
                @unittest.expectedFailure
                def test_xfail(self): self.fail()
                @unittest.expectedFailure
                def test_xpass(self): pass
        """)
        self.assertEqual(len(out.passed), 3)  # ok, ok2, expected failure
        self.assertEqual(out.skipped, 1)
        self.assertEqual(sorted(n for n, _ in out.failed),
                         ["host:s: unexpected success", "test_sample.T.test_error",
                          "test_sample.T.test_fail"])

    def test_all_passed(self):
        out = self.run_unittest("import unittest\nclass T(unittest.TestCase):\n"
                                "    def test_a(self): pass\n    def test_b(self): pass\n")
        self.assertEqual((len(out.passed), out.failed, out.skipped), (2, [], 0))

    def test_import_error_fails(self):
        out = self.run_unittest("import no_such_module_here\n")
        self.assertEqual(out.passed, [])
        self.assertEqual(len(out.failed), 1)

    def test_no_result(self):
        out = runner.judge_unittest("host:s", "Segmentation fault\n", -11)
        self.assertEqual(out.failed, [("host:s", "no unittest result (exit status -11)")])


class MakeGroupsTest(unittest.TestCase):
    def suites(self, layout):
        return [(f"{stage}{i}", stage, "test") for stage, n in layout.items() for i in range(n)]

    def test_table(self):
        cases = [
            # suites per stage, jobs, group size, expected group sizes per stage
            ({"boot": 3}, 1, 6, {"boot": [3]}),
            ({"boot": 13}, 1, 6, {"boot": [5, 4, 4]}),
            ({"boot": 4, "late": 2}, 8, 6, {"boot": [1, 1, 1, 1], "late": [1, 1]}),
            ({"boot": 12, "early": 1, "late": 3}, 4, 6, {"boot": [6, 6], "early": [1], "late": [3]}),
            ({"boot": 12, "early": 1, "late": 3}, 7, 6,
             {"boot": [3, 3, 3, 3], "early": [1], "late": [2, 1]}),
        ]
        for layout, jobs, size, expected in cases:
            with self.subTest(layout=layout, jobs=jobs):
                suites = self.suites(layout)
                groups = runner.make_groups(suites, jobs, size)
                got = {}
                for name, names in groups:
                    stage = name.split("-")[1]
                    self.assertTrue(all(n.startswith(stage) for n in names), (name, names))
                    got.setdefault(stage, []).append(len(names))
                self.assertEqual(got, expected)
                flat = sorted(n for _, names in groups for n in names)
                self.assertEqual(flat, sorted(s[0] for s in suites))
                self.assertEqual(len({name for name, _ in groups}), len(groups))

    def test_stage_order(self):
        groups = runner.make_groups([("z", "late", "test"), ("y", "boot", "test"),
                                     ("x", "early", "test")], 1, 6, "bench")
        self.assertEqual(groups, [("bench-boot-1", ["y"]), ("bench-early-1", ["x"]),
                                  ("bench-late-1", ["z"])])


FAKE_PROGRAM = r'''
import os, sys, time
print("stdin:", repr(sys.stdin.read()), flush=True)
mode = sys.argv[1]
if mode == "exit3":
    print("line one\nline two", flush=True)
    sys.exit(3)
if mode == "hang":
    print("waiting", flush=True)
    time.sleep(60)
if mode == "ready":
    print("READY", flush=True)
    time.sleep(60)
'''


class RunQemuTest(unittest.TestCase):
    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp())
        self.prog = self.tmp / "fake.py"
        self.prog.write_text(FAKE_PROGRAM)
        self.log = self.tmp / "x.log"

    def tearDown(self):
        subprocess.run(["rm", "-rf", str(self.tmp)])

    def test_exit_status_and_log(self):
        b = runner.run_qemu([sys.executable, str(self.prog), "exit3"], self.log, 30)
        self.assertEqual((b.status, b.timed_out, b.stopped), (3, False, False))
        self.assertIn("stdin: ''", b.text)  # stdin is not the terminal
        self.assertEqual(self.log.read_text(), b.text)

    def test_timeout_kills(self):
        start = time.monotonic()
        b = runner.run_qemu([sys.executable, str(self.prog), "hang"], self.log, 1)
        self.assertLess(time.monotonic() - start, 20)
        self.assertEqual((b.status, b.timed_out), (None, True))
        self.assertIn("waiting", self.log.read_text())

    def test_stop_when_seen(self):
        start = time.monotonic()
        b = runner.run_qemu([sys.executable, str(self.prog), "ready"], self.log, 30,
                            stop=lambda line: "READY" in line)
        self.assertLess(time.monotonic() - start, 20)
        self.assertEqual((b.status, b.timed_out, b.stopped), (None, False, True))


# Stands in for QEMU booting the test image: answers ktest=list and runs suites by name.
FAKE_KERNEL = r'''#!/usr/bin/env python3
import json, os, sys, time
args = sys.argv[1:]
with open(os.environ["FAKE_CALLS"], "a") as f:
    f.write(json.dumps(args) + "\n")
append = args[args.index("-append") + 1]
if "-disk" in args:
    path = args[args.index("-disk") + 1]
    print("disk says " + open(path).read())
    open(path, "w").write("written by the guest")
if "-initrd" in args:
    print("initrd " + open(args[args.index("-initrd") + 1], "rb").read(6).decode())
layout = [w for w in append.split() if w.startswith("ktest=")]
if not layout:
    print("[    0.000000] Orvex version 0.1\nCommand line: " + append)
    sys.exit(0)
SUITES = {"alpha": ("boot", "test"), "beta": ("boot", "test"), "gamma": ("late", "test"),
          "bad": ("early", "test"), "hang": ("late", "test"), "speed": ("early", "bench")}
if os.environ.get("FAKE_NO_BENCH"):
    del SUITES["speed"]
names = layout[0][6:].split(",")
passed = failed = 0
if names == ["list"]:
    for n, (stage, kind) in sorted(SUITES.items()):
        print(f"[    0.000001] ktest: suite {n} {stage} {kind}")
for n in names:
    if n == "list":
        continue
    if n == "hang":
        time.sleep(60)
    if n == "bad":
        print("ktest: FAIL bad.one: x.cpp:3: expected 1 == 2")
        failed += 1
    if n == "speed":
        print("bench: speed.loop 42 cycles")
    print(f"[    0.000002] ktest: ok {n}.case")
    passed += 1
print(f"ktest: summary {passed} passed, {failed} failed")
sys.exit(3 if failed else 1)
'''


def make_disk(work):
    (work / "disk").write_text("blank")
    return ["-disk", str(work / "disk")]


def disk_written(work, log):
    text = (work / "disk").read_text()
    return [] if text == "written by the guest" and "disk says" in log else [f"disk: {text}"]


class MainTest(unittest.TestCase):
    """A whole run: discovery, grouping, parallel boots, counting and the closing line."""

    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp())
        fake = self.tmp / "qemu"
        fake.write_text(FAKE_KERNEL)
        fake.chmod(0o755)
        self.calls = self.tmp / "calls"
        self.saved = {k: getattr(runner, k) for k in ("QEMU", "BUILD", "LOGS", "TEST_IMAGE",
                                                       "TEST_ELF", "host_tests",
                                                       "USER_GROUPS")}
        self.saved_checks = boot_checks.CHECKS
        runner.QEMU, runner.BUILD, runner.LOGS = str(fake), self.tmp, self.tmp / "logs"
        runner.TEST_IMAGE, runner.TEST_ELF = self.tmp / "t.img", self.tmp / "t.elf"
        runner.host_tests = lambda: []
        runner.USER_GROUPS = []
        os.environ["FAKE_CALLS"] = str(self.calls)

    def tearDown(self):
        for k, v in self.saved.items():
            setattr(runner, k, v)
        boot_checks.CHECKS = self.saved_checks
        del os.environ["FAKE_CALLS"]
        subprocess.run(["rm", "-rf", str(self.tmp)])

    def main(self, *argv):
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            status = runner.main(["--no-build", "--timeout", "3", *argv])
        return status, out.getvalue()

    def ktest_specs(self):
        calls = [json.loads(line) for line in self.calls.read_text().splitlines()]
        return [c[c.index("-append") + 1].split("ktest=")[1] for c in calls
                if "ktest=" in c[c.index("-append") + 1]], calls

    def test_full_run(self):
        boot_checks.CHECKS = [
            boot_checks.BootCheck("boot:good", expect=("Orvex version ",), exit=0),
            boot_checks.BootCheck("boot:needs-initrd", expect=("initrd 070701",),
                                  initrd=lambda w: boot_checks.cpio_archive({"init": "x"}, w / "i")),
            boot_checks.BootCheck("boot:disk", expect=("disk says blank",), exit=0,
                                  setup=make_disk, verify=disk_written),
            boot_checks.BootCheck("boot:disk-unwritten", exit=0, setup=make_disk,
                                  verify=lambda w, log: ["guest wrote nothing"]),
        ]
        status, out = self.main("-j", "3")
        self.assertEqual(status, 1)
        self.assertEqual(out.splitlines()[-1], "tests: 7 passed, 3 failed")
        self.assertIn("FAIL boot:disk-unwritten: guest wrote nothing", out)
        self.assertIn("FAIL bad.one: x.cpp:3: expected 1 == 2", out)
        self.assertIn("FAIL ktest-late-", out)
        self.assertIn("timed out after 3 s", out)
        specs, calls = self.ktest_specs()
        self.assertEqual(specs[0], "list")
        run = sorted(n for s in specs[1:] for n in s.split(","))
        self.assertEqual(run, ["alpha", "bad", "beta", "gamma", "hang"])  # no bench suite
        self.assertFalse(any("-icount" in c for c in calls))
        self.assertTrue((self.tmp / "logs" / "boot_good.log").exists())

    def test_only_and_bench(self):
        boot_checks.CHECKS = []
        status, out = self.main("--only", "al*,gam*")
        self.assertEqual((status, out.splitlines()[-1]), (0, "tests: 2 passed, 0 failed"))
        self.assertEqual(sorted(self.ktest_specs()[0][1:]), ["alpha", "gamma"])

        self.calls.unlink()
        status, out = self.main("--bench")
        self.assertEqual((status, out.splitlines()[-1]), (0, "tests: 1 passed, 0 failed"))
        specs, calls = self.ktest_specs()
        self.assertEqual(specs, ["list", "speed"])
        self.assertIn("-icount", calls[1])
        self.assertEqual(json.loads((self.tmp / "bench.json").read_text()),
                         {"speed.loop": {"value": 42, "unit": "cycles"}})

    def test_clang_image_suites(self):
        # A clang++ build beside the main one: its test image runs the same suites, under
        # names of their own; --no-clang leaves it out.
        boot_checks.CHECKS = []
        clang = runner.clang_build_dir()
        clang.mkdir()
        self.addCleanup(subprocess.run, ["rm", "-rf", str(clang)])
        (clang / "orvex-test.img").write_text("clang image")
        status, out = self.main("--only", "al*")
        self.assertEqual((status, out.splitlines()[-1]), (0, "tests: 2 passed, 0 failed"))
        self.assertIn("PASS clang:ktest-boot-1", out)
        specs, calls = self.ktest_specs()
        kernels = sorted(c[c.index("-kernel") + 1] for c in calls)
        self.assertEqual(kernels, sorted([str(self.tmp / "t.img")] * 2 +
                                         [str(clang / "orvex-test.img")] * 2))

        self.calls.unlink()
        status, out = self.main("--only", "al*", "--no-clang")
        self.assertEqual((status, out.splitlines()[-1]), (0, "tests: 1 passed, 0 failed"))
        self.assertNotIn("clang", "".join(c[c.index("-kernel") + 1]
                                          for c in self.ktest_specs()[1]))

    def test_no_bench_suites(self):
        boot_checks.CHECKS = []
        os.environ["FAKE_NO_BENCH"] = "1"
        try:
            status, out = self.main("--bench")
        finally:
            del os.environ["FAKE_NO_BENCH"]
        self.assertEqual((status, out.splitlines()[-1]), (0, "tests: 0 passed, 0 failed"))
        self.assertEqual(json.loads((self.tmp / "bench.json").read_text()), {})

    def test_nothing_matches(self):
        boot_checks.CHECKS = []
        status, out = self.main("--only", "nosuch")
        self.assertEqual((status, out.splitlines()[-1]), (1, "tests: 0 passed, 0 failed"))


class CpioArchiveTest(unittest.TestCase):
    def test_contents_and_compression(self):
        with tempfile.TemporaryDirectory() as tmp:
            tmp = Path(tmp)
            host = tmp / "host-file"
            host.write_text("copied")
            host.chmod(0o755)
            tree = {"init": ("#!/bin/sh\n", 0o755), "etc": None, "etc/motd": "hi", "bin/sh": host}
            plain = boot_checks.cpio_archive(tree, tmp / "a.cpio")
            packed = boot_checks.cpio_archive(tree, tmp / "a.cpio.gz", ["gzip", "-9n"])
            archive = plain.read_bytes()
            unpacked = subprocess.run(["gzip", "-dc", str(packed)], capture_output=True,
                                      check=True).stdout
        self.assertEqual(unpacked, archive)
        listing = subprocess.run(["cpio", "-itv", "--quiet"], input=archive,
                                 capture_output=True, check=True).stdout.decode()
        rows = {line.split()[-1]: line.split() for line in listing.splitlines()}
        self.assertEqual(sorted(rows), ["bin", "bin/sh", "etc", "etc/motd", "init"])
        self.assertEqual(rows["init"][0], "-rwxr-xr-x")
        self.assertEqual(rows["etc/motd"][0], "-rw-r--r--")
        self.assertEqual(rows["bin/sh"][0], "-rwxr-xr-x")
        self.assertTrue(rows["etc"][0].startswith("d"))
        self.assertEqual((rows["init"][2], rows["init"][3]), ("root", "root"))


if __name__ == "__main__":
    unittest.main()

    def test_links_nodes_and_listing(self):
        # The host's cpio lists what the archive holds; the listing reads the same tree.
        tree = {
            "d": boot_checks.Node("d", 0o1750),
            "d/f": ("data", 0o600),
            "h1": ("linked", 0o644),
            "h2": boot_checks.HardLink("h1"),
            "s": boot_checks.Symlink("d/f"),
            "c": boot_checks.Node("c", 0o620, 4, 300),
            "p": boot_checks.Node("p", 0o644),
        }
        with tempfile.TemporaryDirectory() as tmp:
            tmp = Path(tmp)
            for fmt, magic in (("newc", b"070701"), ("crc", b"070702")):
                archive = boot_checks.cpio_archive(tree, tmp / f"{fmt}.cpio", fmt=fmt).read_bytes()
                self.assertEqual(archive[:6], magic)
                listing = subprocess.run(["cpio", "-itv", "--quiet"], input=archive,
                                         capture_output=True, check=True).stdout.decode()
                rows = {line.split()[-1] if "->" not in line else line.split()[-3]: line.split()
                        for line in listing.splitlines()}
                self.assertEqual(rows["d"][0], "drwxr-x--T")
                self.assertEqual(rows["h1"][1], "2")
                self.assertEqual(rows["s"][-1], "d/f")
                self.assertEqual(rows["c"][0][0], "c")
                self.assertEqual(rows["c"][4:6], ["4,", "300"])
                self.assertEqual(rows["p"][0][0], "p")
            root = tmp / "tree"
            root.mkdir()
            boot_checks.build_tree(tree, root)
            lines = boot_checks.tree_listing(root).splitlines()
        self.assertEqual([line.split()[0] for line in lines],
                         ["./c", "./d", "./d/f", "./h1", "./h2", "./p", "./s"])
        self.assertEqual(lines[1], "./d 43e8 0 0")
        self.assertEqual(lines[0], "./c 2190 1 0 0 0 4 12c")
        self.assertEqual(lines[3].split()[2], "2")
        self.assertTrue(lines[2].endswith(" 8d777f385d3dfec8815d20f7496026dc"))
        self.assertTrue(lines[6].endswith(" 3 0 0 d/f"))
