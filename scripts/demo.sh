#!/usr/bin/env bash
# Shows ostrel against a fake Komodo Core, a fake Gitea, a fake GitHub and a fake GitLab on loopback, in a throwaway
# home directory: `kmd configure` and three Git accounts, `status` checking them all, `kmd list`, the repositories of
# all, the webhooks of a repository and of a project in a GitLab subgroup, a prune preview, `git init-repo`
# publishing a folder into a local bare repository, and `kmd webhooks` checking the stacks, builds, repos and syncs
# against their repositories' webhooks and mending them. Installs what is missing and builds the release preset first
# (nothing to do when it is up to date), the manual page and the completion scripts included, so that
# `(cd build/release && cpack -G DEB)` can follow.
#
# With scripts/with-keyring.sh and its tools at hand, the demo runs inside a private keyring session and stores the
# secrets there; otherwise, or with --env, it passes them in OSTREL_* environment variables.
#
#   scripts/demo.sh [--env]
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build/release
seed=$root/scripts/demo_seed.json

if [ -z "${OSTREL_DEMO_STAGE:-}" ]; then
  "$root/scripts/install-deps.sh"
  # Configures the release preset once; the build itself does nothing when everything is up to date.
  [ -f "$build/build.ninja" ] || cmake --preset release >/dev/null
  # The manual page and the completion scripts too, so that `(cd build/release && cpack -G DEB)` works next.
  targets=(ostrel fake_forge ostrel_generated)
  echo "== building ostrel, its manual page and fake_forge (release preset)"
  if ! log=$(cmake --build --preset release -j8 --target "${targets[@]}" 2>&1); then
    printf '%s\n' "$log" >&2
    exit 1
  fi
  if [ "${1:-}" != --env ] && [ -x "$root/scripts/with-keyring.sh" ] &&
     command -v dbus-run-session >/dev/null 2>&1 && command -v gnome-keyring-daemon >/dev/null 2>&1; then
    OSTREL_DEMO_STAGE=keyring exec "$root/scripts/with-keyring.sh" "$0" "$@"
  fi
  export OSTREL_DEMO_STAGE=env
fi

home=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-demo.XXXXXX")
fake_pid=
cleanup() {
  if [ -n "$fake_pid" ]; then
    kill "$fake_pid" 2>/dev/null || true
    wait "$fake_pid" 2>/dev/null || true
  fi
  rm -rf "$home"
}
trap cleanup EXIT

# Repositories that init-repo creates on the fake Gitea get clone and SSH addresses under $home/remotes.
awk -v root="$home/remotes" '{ print } /^  "gitea": \{$/ { printf "    \"clone_root\": \"%s\",\n", root }' \
  "$seed" >"$home/seed.json"
"$build/fake_forge" --seed "$home/seed.json" --latency-ms 20 >"$home/fake.out" &
fake_pid=$!
port=
for _ in $(seq 1 100); do
  port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$home/fake.out")
  [ -n "$port" ] && break
  kill -0 "$fake_pid" 2>/dev/null || break
  sleep 0.05
done
if [ -z "$port" ]; then
  echo "demo: the fake server did not start" >&2
  exit 1
fi
url=http://127.0.0.1:$port

export HOME=$home
unset OSTREL_KOMODO_URL OSTREL_KOMODO_KEY OSTREL_KOMODO_SECRET OSTREL_GIT_URL OSTREL_GIT_TOKEN \
  OSTREL_GIT_GITEA_TOKEN OSTREL_GIT_GITHUB_TOKEN OSTREL_GIT_GITLAB_TOKEN
ostrel() { "$build/ostrel" "$@"; }
show() {
  echo
  echo "\$ $*"
  "$@"
}

echo "== a fake Komodo Core with stacks, a build, a repo and a resource sync, a fake Gitea, GitHub and GitLab at $url" \
  "(20 ms per request)"
if [ "$OSTREL_DEMO_STAGE" = keyring ]; then
  show ostrel kmd configure --url "$url" --key demo-key --secret demo-secret
  show ostrel git configure --name gitea --type gitea --url "$url" --token demo-gitea-token
  show ostrel git configure --name github --type github --url "$url" --token demo-github-token
  show ostrel git configure --name gitlab --type gitlab --url "$url/api/v4" --token demo-gitlab-token
  echo
  echo "\$ cat ~/.ostrel.yaml"
  cat "$HOME/.ostrel.yaml"
else
  # What the configure commands would write, without their keyring part.
  echo "== without a keyring: URLs and accounts go into ~/.ostrel.yaml, secrets into the environment"
  printf '%s\n' "komodo_url: $url" "default_git_account: gitea" "git_accounts:" \
    "    gitea:" "        type: gitea" "        url: $url" "    github:" "        type: github" "        url: $url" \
    "    gitlab:" "        type: gitlab" "        url: $url/api/v4" \
    >"$HOME/.ostrel.yaml"
  chmod 600 "$HOME/.ostrel.yaml"
  export OSTREL_KOMODO_KEY=demo-key OSTREL_KOMODO_SECRET=demo-secret
  export OSTREL_GIT_GITEA_TOKEN=demo-gitea-token OSTREL_GIT_GITHUB_TOKEN=demo-github-token
  export OSTREL_GIT_GITLAB_TOKEN=demo-gitlab-token
fi
if [ "$OSTREL_DEMO_STAGE" = keyring ]; then
  show ostrel status
elif ! show ostrel status; then
  echo "(exit status 1: the variables serve, but a run without a keyring cannot store secrets, and status says so)"
fi
show ostrel kmd list
show ostrel kmd list --no-header
show ostrel git accounts
show ostrel git list repos --all-accounts
show ostrel git webhook list Docker/authentik
show ostrel git webhook list -A gitlab platform/edge/traefik
show ostrel git webhook prune --url old-ci.example.com --all-accounts --dry-run

echo
echo "== git init-repo: the fake's answer points at a bare repository under \$HOME/remotes, so the push is real"
project=$home/demo-app
mkdir -p "$project"
git init -q --bare "$home/remotes/ops/demo-app.git"
printf '# demo-app\n' >"$project/README.md"
printf 'services:\n  web:\n    image: nginx\n' >"$project/compose.yaml"
export GIT_AUTHOR_NAME="Demo Operator" GIT_AUTHOR_EMAIL=ops@example.org
export GIT_COMMITTER_NAME="Demo Operator" GIT_COMMITTER_EMAIL=ops@example.org
cd "$project"
show ostrel git init-repo --description "Demo stack"
show git --git-dir="$home/remotes/ops/demo-app.git" branch
show git --git-dir="$home/remotes/ops/demo-app.git" log --format='%an: %s' main
cd "$root"

echo
echo "== kmd webhooks: the stacks, builds, repos and syncs on the fake Gitea's host (127.0.0.1) are checked through"
echo "   the gitea account. The stack authentik and the build authentik-image share a repository and have their hooks,"
echo "   the stack vaultwarden and the repo ops-dotfiles have none, the sync homelab's hook still points at Komodo's"
echo "   old address, and Docker/paperless still has one for a stack renamed long ago"
show ostrel kmd webhooks --orphans
show ostrel kmd webhooks --orphans --fix -y
show ostrel kmd webhooks --orphans
