"""Checks the boot-protocol header and the stub record of the assembled images."""
import os
import struct
import sys
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools"))
import mkimage  # noqa: E402

IMAGE = os.path.join(ROOT, "build", "orvex.img")


def u8(b, o):
    return b[o]


def u16(b, o):
    return struct.unpack_from("<H", b, o)[0]


def u32(b, o):
    return struct.unpack_from("<I", b, o)[0]


def u64(b, o):
    return struct.unpack_from("<Q", b, o)[0]


@unittest.skipUnless(os.path.exists(IMAGE), "image not built")
class HeaderFields(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(IMAGE, "rb") as f:
            cls.img = f.read()

    def test_fields(self):
        b = self.img
        setup_sects = u8(b, 0x1F1)
        self.assertGreater(setup_sects, 0)
        self.assertLessEqual((setup_sects + 1) * 512, 0x8000)
        payload = len(b) - (setup_sects + 1) * 512
        cases = [
            ("root_flags", u16(b, 0x1F2), 1),
            ("syssize", u32(b, 0x1F4), (payload + 15) // 16),
            ("vid_mode", u16(b, 0x1FA), 0xFFFF),
            ("root_dev", u16(b, 0x1FC), 0),
            ("boot_flag", u16(b, 0x1FE), 0xAA55),
            ("jump opcode", u8(b, 0x200), 0xEB),
            ("header", b[0x202:0x206], b"HdrS"),
            ("realmode_swtch", u32(b, 0x208), 0),
            ("start_sys_seg", u16(b, 0x20C), 0x1000),
            ("type_of_loader", u8(b, 0x210), 0),
            ("loadflags", u8(b, 0x211), 0x01),
            ("setup_move_size", u16(b, 0x212), 0x8000),
            ("code32_start", u32(b, 0x214), 0x100000),
            ("ramdisk_image", u32(b, 0x218), 0),
            ("ramdisk_size", u32(b, 0x21C), 0),
            ("heap_end_ptr", u16(b, 0x224), 0),
            ("cmd_line_ptr", u32(b, 0x228), 0),
            ("initrd_addr_max", u32(b, 0x22C), 0x7FFFFFFF),
            ("kernel_alignment", u32(b, 0x230), 0x200000),
            ("relocatable_kernel", u8(b, 0x234), 0),
            ("min_alignment", u8(b, 0x235), 21),
            ("xloadflags", u16(b, 0x236), 0x0002),
            ("cmdline_size", u32(b, 0x238), 2047),
            ("hardware_subarch", u32(b, 0x23C), 0),
            ("payload_offset", u32(b, 0x248), 0),
            ("payload_length", u32(b, 0x24C), 0),
            ("setup_data", u64(b, 0x250), 0),
            ("pref_address", u64(b, 0x258), 0x1000000),
            ("handover_offset", u32(b, 0x264), 0),
            ("kernel_info_offset", u32(b, 0x268), 0),
        ]
        for name, got, want in cases:
            with self.subTest(field=name):
                self.assertEqual(got, want)
        version = u16(b, 0x206)
        self.assertTrue(0x20C <= version <= 0x20E, hex(version))
        # The short jump must land past the end of the header.
        self.assertGreaterEqual(0x202 + u8(b, 0x201), 0x26C)
        self.assertGreaterEqual(u32(b, 0x260), payload)

    def test_stub_record(self):
        b = self.img
        start = (u8(b, 0x1F1) + 1) * 512
        rec = b.find(mkimage.STUB_MAGIC, start)
        self.assertGreater(rec, 0)
        koff, fsz, msz, entry = struct.unpack_from("<IIII", b, rec + 8)
        self.assertEqual(koff % 4096, 0)
        self.assertEqual(start + koff + fsz, len(b))
        self.assertGreaterEqual(msz, fsz)
        self.assertEqual(u64(b, rec + 24), 0x1000000)


class BuildErrors(unittest.TestCase):
    def setup_bytes(self):
        s = bytearray(2048)
        s[0x202:0x206] = b"HdrS"
        return bytes(s)

    def test_rejects_bad_inputs(self):
        syms = {"_text": 0x1000, "_end": 0x3000, "startup_64": 0x1000}
        stub = mkimage.STUB_MAGIC + bytes(32)
        with self.assertRaises(ValueError):
            mkimage.build(self.setup_bytes()[:1000], stub, b"k", syms)
        with self.assertRaises(ValueError):
            mkimage.build(bytes(2048), stub, b"k", syms)
        with self.assertRaises(ValueError):
            mkimage.build(self.setup_bytes(), bytes(64), b"k", syms)
        with self.assertRaises(ValueError):
            mkimage.build(self.setup_bytes(), stub, bytes(0x3000), syms)

    def test_layout(self):
        syms = {"_text": 0x1000, "_end": 0x5000, "startup_64": 0x1000}
        stub = b"\x90" * 10 + mkimage.STUB_MAGIC + bytes(32)
        img = mkimage.build(self.setup_bytes(), stub, b"K" * 100, syms)
        self.assertEqual(img[0x1F1], 3)
        self.assertEqual(len(img), 2048 + 4096 + 100)
        koff, fsz, msz, entry = struct.unpack_from("<IIII", img, 2048 + 10 + 8)
        self.assertEqual((koff, fsz, msz, entry), (4096, 100, 0x4000, 0))


if __name__ == "__main__":
    unittest.main()
