# Sourced by the build and test scripts.
# jobs_for_memory MIB: one job per processor, but no more jobs than the
# available memory holds at MIB each (at least one).
jobs_for_memory() {
  local per_job=$1 cpus available_kib by_memory
  cpus=$(nproc)
  available_kib=$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo)
  by_memory=$(( ${available_kib:-0} / (per_job * 1024) ))
  [ "$by_memory" -ge 1 ] || by_memory=1
  echo $(( by_memory < cpus ? by_memory : cpus ))
}
