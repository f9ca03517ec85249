#!/bin/sh
# Installs the web client's packages from the lock file when they are missing or
# older than it (the same stamp scripts/setup.sh keeps).
set -eu
npm=${1:-npm}
stamp=node_modules/.lock-stamp
if [ -f "$stamp" ] && cmp -s package-lock.json "$stamp"; then
  exit 0
fi
echo "web: installing the packages of package-lock.json"
"$npm" ci --no-audit --no-fund --loglevel=error
cp package-lock.json "$stamp"
