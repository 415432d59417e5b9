# The baseline: iperf3 straight over the link, no tunnel, no processes of its
# own to measure. Sourced by bench/tunnel/run.

veth_up() {
  target[veth]=172.31.77.1
}
