#!/usr/bin/env bash
# Installs the optional libraries some benchmarks compare against:
# Boost (Signals2, header-only), sigc++ 3.0 (2.0 if 3.0 is not available), RTTR, and
# protobuf (the library and protoc, for bench/replication.cpp), and Qt 6 Remote
# Objects with its repc tool (for bench/peers/qtro, run by bench/run-qtro.sh).
# Idempotent; run as root (or via sudo). Re-run cmake afterwards so bench/ picks them up.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive

SUDO=
if [[ $(id -u) -ne 0 ]]; then
    SUDO=sudo
fi

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

want=()
installed libboost-dev || want+=(libboost-dev)
installed librttr-dev || want+=(librttr-dev)
installed libprotobuf-dev || want+=(libprotobuf-dev)
installed protobuf-compiler || want+=(protobuf-compiler)
installed qt6-remoteobjects-dev || want+=(qt6-remoteobjects-dev)
if ! installed libsigc++-3.0-dev && ! installed libsigc++-2.0-dev; then
    want+=(SIGC)
fi

if [[ ${#want[@]} -eq 0 ]]; then
    echo "install-peers: everything already installed"
    exit 0
fi

$SUDO apt-get update
pkgs=()
for p in "${want[@]}"; do
    if [[ $p == SIGC ]]; then
        if apt-cache show libsigc++-3.0-dev >/dev/null 2>&1; then
            pkgs+=(libsigc++-3.0-dev)
        else
            pkgs+=(libsigc++-2.0-dev)
        fi
    else
        pkgs+=("$p")
    fi
done
$SUDO apt-get install -y --no-install-recommends "${pkgs[@]}"
echo "install-peers: installed ${pkgs[*]}"
