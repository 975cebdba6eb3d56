#!/bin/sh
# Starts the tests' private sshd in a mount namespace of its own (the caller
# runs this under `unshare --mount --propagation private`), in which the game
# and the recipe sit where a host installs them: the built game at
# /usr/games/polejump, the recipe's folder at /usr/share/polejump/ssh. The
# host's capacity and per-source limit (/etc/polejump), its slots
# (/var/lib/polejump/slots) and the sshd limits add-account writes
# (/etc/ssh/sshd_config.d) are the namespace's own, so that hosts side by side each count their own
# players. The machine's own files are left as they are, and the account is
# made by the recipe's add-account, as a host makes it.
#   host.sh GAME RECIPE_FOLDER SSHD_CONFIG CAPACITY [PER_SOURCE]
# PER_SOURCE goes to /etc/polejump/per-source; without it add-account writes
# its own default.
set -eu
game=$1
recipe=$2
config=$3
capacity=$4
per_source=${5:-}
mount -t tmpfs -o mode=0755 polejump-games /usr/games
cp "$game" /usr/games/polejump
chmod 0755 /usr/games/polejump
mount --bind "$recipe" /usr/share/polejump/ssh
mount -t tmpfs -o mode=0755 polejump-etc /etc/polejump
mount -t tmpfs -o mode=0755 polejump-slots /var/lib/polejump/slots
mount -t tmpfs -o mode=0755 polejump-sshd /etc/ssh/sshd_config.d
echo "$capacity" >/etc/polejump/capacity
[ -z "$per_source" ] || echo "$per_source" >/etc/polejump/per-source
/usr/share/polejump/ssh/add-account
# sshd's privilege separation folder, which its service makes at boot: a
# machine where openssh-server was installed but never started has none.
mkdir -p /run/sshd
chmod 0755 /run/sshd
exec /usr/sbin/sshd -D -e -f "$config"
