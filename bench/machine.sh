#!/usr/bin/env bash
# Describes the machine and the moment of a benchmark run, in markdown.
# Usage: machine.sh RUN_FOLDER [FILE_WITH_THE_LOAD_AT_THE_START]
set -euo pipefail
cpu=$(lscpu | sed -n 's/^Model name: *//p' | head -1)
echo "### Machine"
echo
echo "- CPU: ${cpu:-unknown}, $(nproc) cores; memory $(free -g | awk '/^Mem:/ {print $2}') GiB"
echo "- Kernel $(uname -r); $(. /etc/os-release && echo "$PRETTY_NAME"); file system of the run: $(df -T "${1:-.}" | awk 'NR == 2 {print $2}')"
echo "- Compiler: $(c++ --version | head -1); build type RelWithDebInfo (-O2 -g)"
start=""
[ -n "${2:-}" ] && [ -f "$2" ] && start="at the start $(cat "$2"), "
echo "- Finished $(date -u '+%Y-%m-%d %H:%M UTC'); load average (1, 5, 15 min) ${start}at the end $(cut -d' ' -f1-3 /proc/loadavg)"
echo
