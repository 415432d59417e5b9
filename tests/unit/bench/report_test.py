#!/usr/bin/env python3
"""bench/tunnel/report.py on fixed records: the statistics, the goals, one
run's record line, the profile's buckets, and RESULTS.md line for line."""
import contextlib
import io
import json
import os
import sys
import tempfile
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parents[2] / "bench" / "tunnel"))
import report  # noqa: E402

MACHINE = report.Machine(cpus=2, cpu_model="AMD EPYC", kernel="6.1.0-test", default_congestion_control="bbr")
SETUP = report.Setup(runs="2", seconds="10", started="2026-12-16 20:23 UTC", revision="f5aded2",
                     link_features="tcp-segmentation-offload: off generic-segmentation-offload: off "
                                   "generic-receive-offload: off ",
                     openconnect_cipher="(TLS1.3)-(ECDHE-SECP256R1)-(ECDSA-SECP256R1-SHA256)-(AES-256-GCM)",
                     openconnect_mtu="1252/1252", outer_congestion_control="172.31.77.1:443 cubic, 172.31.77.1:4443 cubic",
                     tavi_built="2026-12-16 20:18 UTC", iperf_version="iperf 3.12 (cJSON 1.7.15)",
                     ocserv_version="1.1.6-3", openconnect_version="9.01-3", wireguard_go_version="0.0.20220316-1+b4")


def row(system, direction, run, mbps, nbytes=2_500_000_000, cpu_c="5.00", cpu_s="5.00", rss_c=0, rss_s=0):
    return [system, direction, str(run), mbps, str(nbytes), cpu_c, cpu_s, str(rss_c), str(rss_s), "0", "cubic"]


def failed(system, direction, run):
    return [system, direction, str(run), "fail", "0", "0", "0", "0", "0", "0", "-"]


# Two rounds of every system, as the driver writes them; one failed run.
ROWS = [
    row("veth", "up", 1, "7294.9", 9119465472, "0.00", "0.00"), row("veth", "down", 1, "7048.7", 8810987068, "0.00", "0.00"),
    row("tavi", "up", 1, "1996.9", 2499473452, "8.89", "7.05", 14776, 10800),
    row("tavi", "down", 1, "2095.8", 2619784416, "7.42", "8.69", 14144, 13104),
    row("openconnect", "up", 1, "521.0", 651908784, "6.16", "7.92", 17936, 18080),
    failed("openconnect", "down", 1),
    row("wireguard", "up", 1, "357.8", 447478448, "7.26", "7.69", 15156, 18060),
    row("wireguard", "down", 1, "377.1", 471438672, "7.68", "7.23", 19468, 18672),
    row("veth", "up", 2, "5080.5", 6351355904, "0.00", "0.00"), row("veth", "down", 2, "6185.9", 7732461568, "0.00", "0.00"),
    row("tavi", "up", 2, "2073.6", 2594805196, "8.00", "6.86", 14776, 13104),
    row("tavi", "down", 2, "1938.1", 2422582984, "7.46", "8.85", 14280, 13120),
    row("openconnect", "up", 2, "512.8", 641220976, "6.00", "7.79", 19420, 18080),
    row("openconnect", "down", 2, "418.4", 522959568, "7.15", "7.22", 20916, 18080),
    row("wireguard", "up", 2, "345.9", 432616416, "7.29", "7.68", 20164, 19524),
    row("wireguard", "down", 2, "357.5", 446936496, "7.71", "7.30", 22612, 21076),
]
INFO = [["idle_rss", "tavi", "12700", "10752"], ["idle_rss", "openconnect", "17100", "18124"],
        ["idle_rss", "wireguard", "5222", "5120"], ["load_start", "0.78 0.99 1.25"], ["round_load", "1", "0.78"],
        ["round_load", "2", "2.61"], ["load_end", "2.76 2.25 1.76"], ["hwm", "tavi", "14745", "13107"],
        ["hwm", "openconnect", "21094", "18124"], ["hwm", "wireguard", "25497", "27136"]]
PERF = """# Samples: 40K of event 'cpu-clock:pppH'
    20.00%  tavitunnel  libcrypto.so.3       [.] aesni_gcm_encrypt
     5.00%  tavitunnel  libssl.so.3          [.] ssl3_write_bytes
     6.00%  tavitunnel  libc.so.6            [.] __memmove_avx_unaligned_erms
     4.00%  tavitunnel  tavitunnel           [.] tavi::vpn::offload::checksumAdd
     3.00%  tavitunnel  libstdc++.so.6.0.30  [.] operator new
     7.00%  tavitunnel  [kernel.kallsyms]    [k] _copy_from_iter
     2.00%  tavitunnel  [kernel.kallsyms]    [k] tun_get_user
    30.00%  tavitunnel  [kernel.kallsyms]    [k] tcp_v4_rcv
    10.00%  devserver   [kernel.kallsyms]    [k] copy_user_generic
    10.00%  devserver   devserver            [.] tavi::vpn::offload::checksumAdd
     9.00%  iperf3      [kernel.kallsyms]    [k] tcp_v4_rcv
""".splitlines(keepends=True)


STACKS = """tavitunnel 22136    1001001 
\t          16db75 __memmove_avx512_unaligned_erms (/usr/lib/x86_64-linux-gnu/libc.so.6)
\t           ca3f7 std::copy<unsigned char const*, unsigned char*> (inlined)
\t           ca3f7 std::vector<unsigned char, std::allocator<unsigned char> >::_M_range_insert<unsigned char const*> (/x/devserver)
\t           cac06 tavi::devserver::TunnelSession::enqueueFrame (/x/devserver)

tavitunnel 22136    1001001 
\tffffffff817d1685 _copy_to_iter ([kernel.kallsyms])
\tffffffff817d1685 ksys_read ([kernel.kallsyms])
\t           f82ec __GI___libc_read (inlined)
\t           7125e tavi::vpn::TunDevice::drain (/x/tavitunnel)
tavitunnel 22136    1001001 
\t          16db75 __memcpy_avx_unaligned (/usr/lib/x86_64-linux-gnu/libc.so.6)
\t           4f00a SSL_write (/usr/lib/x86_64-linux-gnu/libssl.so.3)

tavitunnel 22136    1001001 
\tffffffff8222411d tcp_v4_rcv ([kernel.kallsyms])
\t           7125e tavi::vpn::TunDevice::drain (/x/tavitunnel)

devserver 22022    1001001 
\tffffffff817d1685 skb_copy_datagram_iter ([kernel.kallsyms])
\t          10aaa5 __libc_recvmsg (/usr/lib/x86_64-linux-gnu/libc.so.6)
\t           bfa15 boost::asio::detail::socket_ops::recv (inlined)
\t           bfa15 boost::asio::detail::reactive_socket_recv_op_base<boost::asio::mutable_buffers_1>::do_perform (/x/devserver)
"""


class ReportTest(unittest.TestCase):
    def test_results_md_keeps_its_format(self):
        profile = report.profile_section(PERF, PERF)
        lines = report.report_lines(ROWS, INFO, SETUP, MACHINE, profile)
        expected = (HERE / "expected_results.md").read_text()
        self.maxDiff = None
        self.assertEqual("\n".join(lines) + "\n", expected)

    def test_median_and_range_leave_failed_runs_out(self):
        rows = [row("tavi", "up", 1, "100.0"), row("tavi", "up", 2, "300.0"), failed("tavi", "up", 3),
                row("tavi", "up", 4, "250.4"), row("tavi", "down", 1, "80.6"),
                failed("openconnect", "up", 1), failed("openconnect", "down", 1)]
        fig = report.Figures(rows, [])
        cases = [("tavi", "up", (250.4, "250 (100–300)")),  # median of three, no failure among them
                 ("tavi", "down", (80.6, "81")),             # one run: no range
                 ("openconnect", "up", (None, "failed"))]
        for system, direction, expected in cases:
            with self.subTest(system=system, direction=direction):
                self.assertEqual(fig.rates[system][direction], expected)
        self.assertEqual(fig.cpus["openconnect"]["up"], (None, "—"))

    def test_cpu_per_gb_is_the_median_of_each_run_with_each_sides_median(self):
        # 2 GB with 4 + 2 s, 1 GB with 1 + 3 s, 1 GB with 3 + 1 s: per run 3, 4 and 4 s/GB (median 4);
        # the client's 2, 1, 3 (median 2), the server's 1, 3, 1 (median 1), which do not add up to it.
        rows = [row("tavi", "up", 1, "1.0", 2_000_000_000, "4.00", "2.00"),
                row("tavi", "up", 2, "1.0", 1_000_000_000, "1.00", "3.00"),
                row("tavi", "up", 3, "1.0", 1_000_000_000, "3.00", "1.00")]
        self.assertEqual(report.Figures(rows, []).cpus["tavi"]["up"], (4.0, "4.0 (2.0 + 1.0)"))
        veth = report.Figures([row("veth", "up", 1, "1.0")], [])
        self.assertEqual(veth.cpus["veth"]["up"], (None, "—"))

    def test_goals_hold_at_their_bounds(self):
        def goals(tavi_mbps, tavi_cpu):
            rows = [row("openconnect", d, 1, "100.0", 1_000_000_000, "2.00", "2.00") for d in ("up", "down")]
            rows += [row("tavi", d, 1, tavi_mbps, 1_000_000_000, tavi_cpu, "0.00") for d in ("up", "down")]
            lines = report.report_lines(rows, [], SETUP, MACHINE)
            return [line for line in lines if line.startswith("- up: ")][0]
        self.assertEqual(goals("300.0", "0.80"), "- up: 3.00 × openconnect's throughput (holds ≥ 3 ×); "
                                                 "0.20 of its CPU per GB (holds ≤ ⅕).")
        self.assertEqual(goals("299.0", "0.81"), "- up: 2.99 × openconnect's throughput (misses ≥ 3 ×); "
                                                 "0.20 of its CPU per GB (misses ≤ ⅕).")

    def test_goals_and_ratios_say_dash_for_a_failed_side(self):
        rows = [failed("openconnect", "up", 1), row("openconnect", "down", 1, "100.0"),
                row("tavi", "up", 1, "500.0"), row("tavi", "down", 1, "500.0"), row("veth", "up", 1, "1000.0")]
        lines = report.report_lines(rows, [], SETUP, MACHINE)
        self.assertIn("| ours / openconnect | — | 5.00 |", lines)
        self.assertIn("| ours / veth | 0.50 | — |", lines)
        self.assertIn("- up: throughput —; CPU per GB —; 0.50 of the veth baseline (the aim is 0.5).", lines)
        self.assertIn("Failed runs: openconnect up #1.", lines)

    def test_record_line_from_iperf3(self):
        with tempfile.TemporaryDirectory() as d:
            iperf = Path(d) / "iperf.json"
            end = {"sum_sent": {"bytes": 1, "bits_per_second": 1.0, "retransmits": 7},
                   "sum_received": {"bytes": 2499473452, "bits_per_second": 1996912345.6},
                   "sender_tcp_congestion": "cubic"}
            iperf.write_text(json.dumps({"start": {}, "end": end}))
            samples = Path(d) / "rss"
            samples.write_text("14000 10000\n14776 9000\n\n")
            self.assertEqual(report.record_line(iperf, "tavi", "up", "1", "889", "705", "100", samples),
                             "tavi\tup\t1\t1996.9\t2499473452\t8.89\t7.05\t14776\t10000\t7\tcubic")
            # Without samples or the sender's details (the baseline has no processes to sample).
            del end["sum_sent"]["retransmits"], end["sender_tcp_congestion"]
            iperf.write_text(json.dumps({"end": end}))
            self.assertEqual(report.record_line(iperf, "veth", "down", "2", "0", "0", "100", Path(d) / "none"),
                             "veth\tdown\t2\t1996.9\t2499473452\t0.00\t0.00\t0\t0\t0\t?")
            self.assertEqual(report.received_rate(iperf), "1996.9 Mbit/s")
            self.assertTrue(report.received_rate(Path(d) / "none").startswith("iperf3 failed: "))

    def test_profile_buckets(self):
        cases = [("libcrypto.so.3", "aesni_gcm_encrypt", 0), ("libssl.so.3", "ssl3_read_bytes", 1),
                 ("libc.so.6", "__memmove_avx_unaligned_erms", 2), ("libc.so.6", "__memcpy_avx_unaligned", 2),
                 ("tavitunnel", "main", 3), ("devserver", "main", 3), ("libc.so.6", "malloc", 4),
                 ("libstdc++.so.6", "operator new", 4), ("[kernel.kallsyms]", "_copy_to_iter", 5),
                 ("[kernel.kallsyms]", "copy_user_enhanced_fast_string", 5),
                 ("[kernel.kallsyms]", "_copy_to_iter_more", 7), ("[kernel.kallsyms]", "tun_net_xmit", 6),
                 ("[kernel.kallsyms]", "tcp_v4_rcv", 7)]
        for dso, sym, expected in cases:
            with self.subTest(dso=dso, sym=sym):
                self.assertEqual(report.bucket(dso, sym), expected)

    def test_copies_are_put_down_to_the_function_that_asked_for_them(self):
        # Four samples: a user copy inlined through std::vector into our code;
        # a kernel copy under a read that perf lists as inlined into its
        # caller; a copy in OpenSSL; and no copy at all. devserver has one
        # sample, a kernel copy by Asio's reactor (its socket helpers passed over).
        lines = STACKS.splitlines(keepends=True)
        origins = report.copy_origins(lines)
        self.assertEqual(origins["tavitunnel"], {("user", "tavi::devserver::TunnelSession::enqueueFrame"): 25.0,
                                                 ("kernel", "tavi::vpn::TunDevice::drain"): 25.0,
                                                 ("user", "SSL_write"): 25.0})
        self.assertEqual(origins["devserver"],
                         {("kernel", "boost::asio::detail::reactive_socket_recv_op_base::do_perform"): 100.0})
        section = report.profile_section(PERF, PERF, stacks=[lines, lines])
        self.assertIn("- client, up: 75.0 % in all; kernel `tavi::vpn::TunDevice::drain` 25.0 %, user `SSL_write` 25.0 %, "
                      "user `tavi::devserver::TunnelSession::enqueueFrame` 25.0 %", section)
        self.assertIn("- server, down: 100.0 % in all; kernel "
                      "`boost::asio::detail::reactive_socket_recv_op_base::do_perform` 100.0 %", section)

    def test_the_replaced_reports_shares_stand_beside_the_new_ones(self):
        old = report.report_lines(ROWS, INFO, SETUP, MACHINE, report.profile_section(PERF, PERF))
        previous = report.previous_profile(old)
        self.assertEqual(previous[0], "2026-12-16 20:23 UTC, revision f5aded2")
        self.assertEqual(previous[1]["TLS encryption (libcrypto)"], [26.0, 0.0, 26.0, 0.0])  # 20 of its 77 %
        section = report.profile_section(PERF, PERF, previous=previous)
        self.assertIn("| our own code | 5.2 % (5.2 %) | 50.0 % (50.0 %) | 5.2 % (5.2 %) | 50.0 % (50.0 %) |", section)
        self.assertTrue(any("in brackets: the report this one replaced, 2026-12-16 20:23 UTC, revision f5aded2" in line
                            for line in section))
        # A report without a profile (or with another table) has nothing to compare.
        self.assertIsNone(report.previous_profile(report.report_lines(ROWS, INFO, SETUP, MACHINE)))

    def test_write_prints_the_summary_and_replaces_the_file(self):
        with tempfile.TemporaryDirectory() as d:
            records, meta, out = Path(d) / "records.tsv", Path(d) / "meta.tsv", Path(d) / "RESULTS.md"
            records.write_text("".join("\t".join(r) + "\n" for r in ROWS))
            meta.write_text("".join("\t".join(i) + "\n" for i in INFO) + "\n")
            out.write_text("the last run's report\n")
            args = ["write", "--records", str(records), "--meta", str(meta), "--runs", "2", "--seconds", "10",
                    "--started", "now", "--revision", "abc"]
            printed = io.StringIO()
            with contextlib.redirect_stdout(printed):
                report.main(args + ["--out", str(out)])
            lines = printed.getvalue().split("\n")
            self.assertEqual(lines[:2], ["", report.TABLE_HEADER])
            self.assertEqual(lines[-3:], ["", f"report written to {out}", ""])
            self.assertFalse(any(line.startswith("How the columns") for line in lines))
            written = out.read_text()
            self.assertTrue(written.startswith("# Tunnel throughput: TaviVPN against other VPNs\n"))
            self.assertIn("\n".join(lines[1:-3]), written)
            self.assertEqual(sorted(os.listdir(d)), ["RESULTS.md", "meta.tsv", "records.tsv"])  # no .tmp left

            # "-": the summary only.
            out.unlink()
            printed = io.StringIO()
            with contextlib.redirect_stdout(printed):
                report.main(args + ["--out", "-"])
            self.assertEqual(printed.getvalue(), "\n".join([""] + lines[1:-2]) + "\n")
            self.assertFalse(out.exists())


if __name__ == "__main__":
    unittest.main(verbosity=2)
