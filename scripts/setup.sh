# Sourced by scripts/run-demo and scripts/test-all: installs what they need from the package
# list in scripts/packages.

# packages_of GROUP...: the packages of those groups, one a line.
packages_of() {
  local group line
  for group in "$@"; do
    while IFS= read -r line; do
      case "$line" in
        "$group:"*) printf '%s\n' ${line#*:} ;;
      esac
    done <"$(dirname "${BASH_SOURCE[0]}")/packages"
  done
}

# ensure_packages WHO GROUP...: installs the packages of those groups that are missing, with
# apt-get as root or through sudo, saying what it installs. Where it cannot, it prints the
# command to run and exits 1. WHO starts each line it prints.
ensure_packages() {
  local who=$1 wanted=() missing=() p
  shift
  mapfile -t wanted < <(packages_of "$@")
  if ! command -v dpkg-query >/dev/null || ! command -v apt-get >/dev/null; then
    echo "$who: no apt-get here, so nothing is installed; it needs (Debian names): ${wanted[*]}"
    return 0
  fi
  for p in "${wanted[@]}"; do
    [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" = "install ok installed" ] || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0

  local steps=()
  if [[ " ${missing[*]} " == *":i386 "* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    steps+=("dpkg --add-architecture i386")
  fi
  steps+=("apt-get update" "apt-get install -y ${missing[*]}")

  local as=()
  if [ "$(id -u)" != 0 ]; then
    if ! command -v sudo >/dev/null; then
      echo "$who: missing packages: ${missing[*]}"
      echo "$who: as root, run this and then try again:"
      local line="" step
      for step in "${steps[@]}"; do line+="${line:+ && }$step"; done
      echo "  $line"
      exit 1
    fi
    as=(sudo)
  fi
  echo "$who: installing ${missing[*]} (apt-get${as:+ through sudo})"
  if [ "${steps[0]}" = "dpkg --add-architecture i386" ]; then
    "${as[@]}" dpkg --add-architecture i386
  fi
  "${as[@]}" apt-get update -qq
  "${as[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
  echo "$who: installed ${missing[*]}"
}

# build_jobs: how many jobs to build and test with, at most 8 (the machine may be shared).
build_jobs() {
  local n
  n=$(nproc 2>/dev/null || echo 2)
  echo $((n > 8 ? 8 : n))
}
