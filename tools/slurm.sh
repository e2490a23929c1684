#!/usr/bin/env bash
# A one-node SLURM cluster on this machine, for the tests that submit to one.
#
#   tools/slurm.sh start DIR [OWNER_PID]
#     Installs Debian's slurm-wlm and munge where they are missing and
#     apt-get and root are at hand, then starts munged, slurmctld and slurmd
#     with everything under DIR (configuration, munge key and socket, state,
#     spool, logs): one node of 4 CPUs and 8000 MB, one partition, on
#     127.0.0.1 and ports found free. Waits, bounded, until `srun hostname`
#     answers and writes DIR/env, a file for `.` that sets SLURM_CONF,
#     BRANTOC_TEST_SLURM (the tests' sign that the cluster is up) and USER
#     where it is unset (batchtools lists the jobs of $USER). With
#     OWNER_PID, a watcher stops the cluster once that process is gone, so
#     that a run killed without its traps leaves no daemons behind.
#     Exits non-zero with a line saying why when no cluster can be had,
#     having stopped whatever it started.
#   tools/slurm.sh stop DIR
#     Cancels the cluster's jobs and stops its daemons.
#
# Everything is private to DIR: two runs at once on one machine use their
# own munge key and socket, their own ports and their own state, and leave
# the machine's own munge and SLURM (if any) alone.
set -uo pipefail

say() { echo "slurm: $*"; }

# The daemons started under DIR, each recorded in DIR/pids as "pid name".
# A pid is only signalled while its command line still names DIR, so a pid
# reused by another process is never touched.
ours() {  # ours PID DIR
  [ -r "/proc/$1/cmdline" ] && tr '\0' ' ' < "/proc/$1/cmdline" | grep -qF -- "$2/"
}

stop_cluster() {  # stop_cluster DIR [PIDS]; PIDS as in DIR/pids, read from it by default
  local dir=$1 pids=${2:-} pid n name i
  [ -n "$pids" ] || pids=$(cat "$dir/pids" 2> /dev/null) || return 0
  pid=$(awk '$2 == "slurmctld" { print $1 }' <<< "$pids")
  if [ -n "$pid" ] && ours "$pid" "$dir" && command -v scancel > /dev/null 2>&1; then
    SLURM_CONF="$dir/slurm.conf" timeout 10 scancel --partition=brantoc > /dev/null 2>&1 || true
  fi
  # slurmd first (it ends its job steps), munged last (the others use it).
  for name in slurmd slurmctld munged; do
    while read -r pid n; do
      [ "$n" = "$name" ] || continue
      ours "$pid" "$dir" || continue
      kill -TERM "$pid" 2> /dev/null || continue
      for i in $(seq 50); do ours "$pid" "$dir" || break; sleep 0.2; done
      if ours "$pid" "$dir"; then kill -KILL "$pid" 2> /dev/null || true; fi
    done <<< "$pids"
  done
  rm -f "$dir/pids"
}

# A TCP port on 127.0.0.1 that nothing listens on, from a range that
# differs with the process so that two runs at once seldom try the same.
free_port() {
  local p i
  for i in $(seq 200); do
    p=$(( 20000 + (RANDOM * 32768 + RANDOM + $$ * 7919) % 30000 ))
    if ! (exec 3<> "/dev/tcp/127.0.0.1/$p") 2> /dev/null; then
      echo "$p"
      return 0
    fi
  done
  return 1
}

install_slurm() {
  command -v slurmctld > /dev/null 2>&1 && command -v slurmd > /dev/null 2>&1 &&
    command -v munged > /dev/null 2>&1 && command -v srun > /dev/null 2>&1 && return 0
  if ! command -v apt-get > /dev/null 2>&1 || [ "$(id -u)" != 0 ]; then
    say "slurm-wlm and munge are not installed and cannot be (no apt-get or not root)"
    return 1
  fi
  say "installing slurm-wlm and munge"
  local log=$1/apt.log
  # policy-rc.d keeps the packages from starting the machine-wide daemons.
  local policy=/usr/sbin/policy-rc.d made=0
  if ! [ -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' > "$policy" && chmod 755 "$policy" && made=1
  fi
  local inst="apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends slurm-wlm munge"
  DEBIAN_FRONTEND=noninteractive $inst > "$log" 2>&1 < /dev/null ||
    { apt-get -o DPkg::Lock::Timeout=600 update > /dev/null 2>&1 < /dev/null &&
      DEBIAN_FRONTEND=noninteractive $inst > "$log" 2>&1 < /dev/null; }
  local rc=$?
  [ "$made" = 1 ] && rm -f "$policy"
  if [ "$rc" != 0 ]; then
    tail -n 3 "$log"
    say "could not install slurm-wlm and munge"
    return 1
  fi
}

write_conf() {  # write_conf DIR CTLD_PORT SLURMD_PORT
  local dir=$1
  cat > "$dir/slurm.conf" << EOF
ClusterName=brantoc
SlurmctldHost=localhost(127.0.0.1)
SlurmctldPort=$2
SlurmdPort=$3
SlurmUser=$(id -un)
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$dir/munge/socket
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool
SlurmctldPidFile=$dir/slurmctld.pid
SlurmdPidFile=$dir/slurmd.pid
SlurmctldLogFile=$dir/slurmctld.log
SlurmdLogFile=$dir/slurmd.log
SlurmctldDebug=info
SlurmdDebug=info
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
MpiDefault=none
SchedulerType=sched/builtin
SelectType=select/cons_tres
SelectTypeParameters=CR_Core_Memory
ReturnToService=2
# The node is what this file says, whatever the machine has: 4 CPUs on a
# machine of 2 would otherwise leave it drained.
SlurmdParameters=config_overrides
MinJobAge=60
KillWait=5
InactiveLimit=0
NodeName=brantoc NodeAddr=127.0.0.1 CPUs=4 RealMemory=8000 State=UNKNOWN
PartitionName=brantoc Nodes=brantoc Default=YES MaxTime=INFINITE State=UP
EOF
}

# Polls CMD every half second for at most SECONDS, and gives up at once
# when the daemon PID has ended.
wait_for() {  # wait_for PID SECONDS CMD...
  local pid=$1 end=$(( SECONDS + $2 ))
  shift 2
  while ! "$@" > /dev/null 2>&1; do
    kill -0 "$pid" 2> /dev/null || return 1
    [ "$SECONDS" -ge "$end" ] && return 1
    sleep 0.5
  done
}

# Status 2 where the daemon PID has ended (a port taken meanwhile, say: the
# start is worth another try), 1 where it runs but is not ready.
gone() { if kill -0 "$1" 2> /dev/null; then return 1; else return 2; fi; }

ctld_up() { scontrol ping | grep -q UP; }
node_idle() { sinfo -h -N -n brantoc -o %T | grep -q '^idle'; }

show_log() {  # the last lines of a daemon's log, when it would not start
  [ -f "$1" ] && { say "last lines of $(basename "$1"):"; tail -n 5 "$1" | sed 's/^/  /'; }
}

# The daemons up and srun answering; returns 2 where slurmctld or slurmd
# ended while starting (see gone()), 1 on other failures.
start_daemons() {  # start_daemons DIR
  local dir=$1 pid ctld_port slurmd_port
  mkdir -p "$dir/munge" "$dir/state" "$dir/spool" && chmod 700 "$dir" "$dir/munge" || return 1
  if [ ! -f "$dir/munge/key" ]; then
    { mungekey --create --keyfile="$dir/munge/key" > /dev/null 2>&1 ||
        dd if=/dev/urandom of="$dir/munge/key" bs=1024 count=1 2> /dev/null; } &&
      chmod 400 "$dir/munge/key" || { say "could not make a munge key"; return 1; }
  fi
  # munged runs as root here; --force lets it past the check that asks for
  # its own user.
  munged --force --socket="$dir/munge/socket" --key-file="$dir/munge/key" \
    --pid-file="$dir/munge/pid" --log-file="$dir/munge/log" \
    --seed-file="$dir/munge/seed" < /dev/null > /dev/null 2>&1 ||
    { say "munged would not start"; show_log "$dir/munge/log"; return 1; }
  pid=$(cat "$dir/munge/pid" 2> /dev/null) && echo "$pid munged" >> "$dir/pids" ||
    { say "munged left no pid file"; return 1; }
  wait_for "$pid" 10 munge --socket="$dir/munge/socket" --no-input ||
    { say "munged does not answer"; show_log "$dir/munge/log"; return 1; }

  ctld_port=$(free_port) && slurmd_port=$(free_port) && [ "$ctld_port" != "$slurmd_port" ] ||
    { say "no free port"; return 1; }
  write_conf "$dir" "$ctld_port" "$slurmd_port"
  export SLURM_CONF=$dir/slurm.conf
  # In the foreground (-D) so that their pids are known at once; detached
  # from this shell's streams.
  slurmctld -D -i -f "$SLURM_CONF" < /dev/null > "$dir/slurmctld.out" 2>&1 &
  pid=$!
  echo "$pid slurmctld" >> "$dir/pids"
  wait_for "$pid" 30 ctld_up ||
    { say "slurmctld does not answer"; show_log "$dir/slurmctld.log"; gone "$pid"; return; }
  slurmd -D -N brantoc -f "$SLURM_CONF" < /dev/null > "$dir/slurmd.out" 2>&1 &
  pid=$!
  echo "$pid slurmd" >> "$dir/pids"
  wait_for "$pid" 30 node_idle ||
    { say "the node did not come up: $(sinfo -h -N -o '%T %E' 2>&1)"
      show_log "$dir/slurmd.log"; gone "$pid"; return; }
  local answer
  answer=$(timeout 60 srun --partition=brantoc --nodes=1 --ntasks=1 --time=1 --mem=100 hostname 2>&1) ||
    { say "srun hostname failed: $answer"; show_log "$dir/slurmd.log"; return 1; }
  say "one-node cluster up (srun hostname: $answer; ports $ctld_port, $slurmd_port)"
}

start() {
  local dir=$1 owner=${2:-} try
  mkdir -p "$dir" || return 1
  dir=$(cd "$dir" && pwd)
  # (A unix socket's path has room for some 100 bytes.)
  [ "${#dir}" -le 90 ] || { say "the path $dir is too long for munge's socket"; return 1; }
  install_slurm "$dir" || return 1
  # A port taken between the check and the bind (another run at once) is
  # tried again with other ports.
  local rc
  for try in 1 2 3; do
    start_daemons "$dir"
    rc=$?
    if [ "$rc" = 0 ]; then
      {
        printf 'export SLURM_CONF=%q\n' "$dir/slurm.conf"
        echo "export BRANTOC_TEST_SLURM=1"
        [ -n "${USER:-}" ] || printf 'export USER=%q\n' "$(id -un)"
      } > "$dir/env"
      if [ -n "$owner" ]; then
        # The watcher holds none of the caller's streams, or a pipe it
        # writes to would stay open.
        setsid bash "$0" watch "$dir" "$owner" < /dev/null > /dev/null 2>&1 &
      fi
      return 0
    fi
    stop_cluster "$dir"
    rm -rf "$dir/state" "$dir/spool"
    [ "$rc" = 2 ] || return 1
    say "start $try of 3 failed"
  done
  return 1
}

watch() {  # stops the cluster under DIR once OWNER has ended
  local dir=$1 owner=$2 pids
  # Held here, so that the daemons are found even if DIR is removed first.
  pids=$(cat "$dir/pids") || return 0
  while kill -0 "$owner" 2> /dev/null; do
    [ -f "$dir/pids" ] || return 0  # stopped by its owner
    sleep 2
  done
  stop_cluster "$dir" "$pids"
}

case "${1:-}" in
  start) [ $# -ge 2 ] || { echo "usage: $0 start DIR [OWNER_PID]" >&2; exit 2; }
         start "$2" "${3:-}" ;;
  stop)  [ $# -eq 2 ] || { echo "usage: $0 stop DIR" >&2; exit 2; }
         stop_cluster "$2" ;;
  watch) watch "$2" "$3" ;;
  *)     echo "usage: $0 start DIR [OWNER_PID] | stop DIR" >&2; exit 2 ;;
esac
