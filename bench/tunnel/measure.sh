# One measured iperf3 run, and the profiled one: the CPU time and memory of a
# tunnel's processes around it, read from /proc. Sourced by bench/tunnel/run,
# whose target, client_pids_of and server_pids_of say where each system is
# reached and which processes are its client and its server.

clk="$(getconf CLK_TCK)"

# PIDs of a set: "tree:PID" is that process and all its descendants.
expand_pids() {
  local what="$1"
  case "$what" in
    tree:*) ps -e -o pid=,ppid= | awk -v r="${what#tree:}" '
              {pp[$1]=$2} END {keep[r]=1; do {n=0; for (p in pp) if (!(p in keep) && (pp[p] in keep)) {keep[p]=1; n++}} while (n);
                               for (p in keep) printf "%s ", p}' ;;
    *) echo "$what" ;;
  esac
}
cpu_ticks() {  # sum of utime+stime of the PIDs
  local p sum=0 rest
  for p in "$@"; do
    [ -r "/proc/$p/stat" ] || continue
    rest="$(<"/proc/$p/stat")"; rest="${rest##*) }"
    read -r -a f <<<"$rest"
    sum=$((sum + f[11] + f[12]))
  done
  echo "$sum"
}
status_kb() {  # FIELD PIDS...: sum of that /proc/PID/status field in kB
  local field="$1" p k v sum=0; shift
  for p in "$@"; do
    [ -r "/proc/$p/status" ] || continue
    while read -r k v _; do [ "$k" = "$field:" ] && sum=$((sum + v)); done <"/proc/$p/status"
  done
  echo "$sum"
}
# Meta line KIND SYSTEM CLIENT_KB SERVER_KB of a /proc/PID/status field.
memory_line() {  # KIND FIELD SYSTEM
  printf '%s\t%s\t%s\t%s\n' "$1" "$3" "$(status_kb "$2" $(expand_pids "${client_pids_of[$3]}"))" \
    "$(status_kb "$2" $(expand_pids "${server_pids_of[$3]}"))"
}

# One iperf3 run (tried twice), its record line appended to $records.
measure() {  # SYSTEM DIRECTION RUN
  local sys="$1" dir="$2" run="$3" cp="" sp="" c0 s0 c1 s1 json="$work/iperf-$1-$2-$3.json" sampler=""
  local args=(-c "${target[$sys]}" -t "$seconds" -C cubic -P 1 -J --connect-timeout 5000)
  [ "$dir" = down ] && args+=(-R)
  if [ "$sys" != veth ]; then
    cp="$(expand_pids "${client_pids_of[$sys]}")"; sp="$(expand_pids "${server_pids_of[$sys]}")"
    ( while :; do
        printf '%s %s\n' "$(status_kb VmRSS $cp)" "$(status_kb VmRSS $sp)"
        sleep 0.5
      done ) >"$work/rss-$sys-$dir-$run" &
    sampler=$!
    c0=$(cpu_ticks $cp); s0=$(cpu_ticks $sp)
  fi
  local ok=0
  for attempt in 1 2; do
    # iperf3 -J can exit 0 with only an "error" (its server still busy with
    # the run before): that is a failed attempt too.
    if timeout $((seconds + 30)) ip netns exec "$cli" iperf3 "${args[@]}" >"$json" 2>"$json.err" &&
       ! grep -q '"error"' "$json"; then ok=1; break; fi
    say "  $sys $dir run $run: iperf3 failed (attempt $attempt): $(grep -o '"error":[^,}]*' "$json" | head -1)$(head -c 200 "$json.err")"
    sleep 2
    if [ "$sys" != veth ]; then c0=$(cpu_ticks $cp); s0=$(cpu_ticks $sp); fi
  done
  if [ "$sys" != veth ]; then
    c1=$(cpu_ticks $cp); s1=$(cpu_ticks $sp)
    kill "$sampler" 2>/dev/null || true; wait "$sampler" 2>/dev/null || true
  else
    c0=0 c1=0 s0=0 s1=0
  fi
  if ((!ok)); then
    printf '%s\t%s\t%s\tfail\t0\t0\t0\t0\t0\t0\t-\n' "$sys" "$dir" "$run" >>"$records"
    return
  fi
  local line
  line="$("$python" "$report" record "$json" "$sys" "$dir" "$run" "$((c1 - c0))" "$((s1 - s0))" "$clk" \
          "$work/rss-$sys-$dir-$run")"
  echo "$line" >>"$records"
  IFS=$'\t' read -r _ _ _ mbps nbytes cc cs _ _ retr _ <<<"$line"
  if [ "$sys" = veth ]; then
    say "  $sys $dir: $mbps Mbit/s (retransmits $retr)"
  else
    say "  $sys $dir: $mbps Mbit/s, CPU $(awk -v c="$cc" -v s="$cs" -v b="$nbytes" 'BEGIN {printf "%.1f s/GB (client %.1f + server %.1f)", (c+s)/(b/1e9), c/(b/1e9), s/(b/1e9)}') (retransmits $retr)"
  fi
}

# One uncounted run of our tunnel under perf; the report goes to
# $work/perf-DIRECTION.txt and the call stacks to $work/perf-DIRECTION.stacks.
# The stacks are unwound from DWARF: the build keeps no frame pointers, and
# a copy's caller is what tells one copy from another.
profile_run() {  # DIRECTION
  local dir="$1" cp sp perf_pid args=(-c "${target[tavi]}" -t "$seconds" -C cubic -P 1 -J --connect-timeout 5000)
  [ "$dir" = down ] && args+=(-R)
  cp="$(expand_pids "${client_pids_of[tavi]}")"; sp="$(expand_pids "${server_pids_of[tavi]}")"
  perf record -F 999 --call-graph dwarf,16384 -p "$(echo $cp $sp | tr ' ' ',')" -o "$work/perf-$dir.data" >"$work/perf-$dir.log" 2>&1 &
  perf_pid=$!
  sleep 1
  timeout $((seconds + 30)) ip netns exec "$cli" iperf3 "${args[@]}" >"$work/iperf-profile-$dir.json" 2>&1 || true
  kill -INT "$perf_pid" 2>/dev/null || true
  wait "$perf_pid" 2>/dev/null || true
  perf report -i "$work/perf-$dir.data" --no-children --sort comm,dso,sym -g none --stdio 2>/dev/null >"$work/perf-$dir.txt" || true
  perf script -i "$work/perf-$dir.data" -F comm,tid,period,ip,sym,dso 2>/dev/null >"$work/perf-$dir.stacks" || true
  say "  profiled tavi $dir: $("$python" "$report" rate "$work/iperf-profile-$dir.json")"
}
