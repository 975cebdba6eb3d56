#!/bin/sh
# Starts the tests' private sshd in a mount namespace of its own (the caller
# runs this under `unshare --mount --propagation private`), in which the game
# and the recipe sit where a host installs them: the built game at
# /usr/games/polejump, the recipe's folder at /usr/share/polejump/ssh. The
# machine's own files are left as they are, and the account is made by the
# recipe's add-account, as a host makes it.
#   host.sh GAME RECIPE_FOLDER SSHD_CONFIG
set -eu
game=$1
recipe=$2
config=$3
mount -t tmpfs -o mode=0755 polejump-games /usr/games
cp "$game" /usr/games/polejump
chmod 0755 /usr/games/polejump
mount --bind "$recipe" /usr/share/polejump/ssh
/usr/share/polejump/ssh/add-account
# sshd's privilege separation folder, which its service makes at boot: a
# machine where openssh-server was installed but never started has none.
mkdir -p /run/sshd
chmod 0755 /run/sshd
exec /usr/sbin/sshd -D -e -f "$config"
