// gitx: the host's only door to git. Every git command of every subsystem runs
// through the runner here (run.hpp), which shares one command-line prefix,
// environment, concurrency gate (gate.hpp), time-outs, output caps, process-
// group handling, retry and error wording (errors.hpp). Also: where a folder's
// repository and refs are (dirs.hpp), the refusal of repositories whose
// configuration runs programs (config.hpp), the checks that keep names from
// turning into options (names.hpp), and the runner's private temporary folders
// (temp.hpp).
#pragma once

#include "lib/gitx/config.hpp"
#include "lib/gitx/dirs.hpp"
#include "lib/gitx/errors.hpp"
#include "lib/gitx/gate.hpp"
#include "lib/gitx/names.hpp"
#include "lib/gitx/run.hpp"
#include "lib/gitx/temp.hpp"
#include "lib/gitx/index.hpp"
#include "lib/gitx/status.hpp"
#include "lib/gitx/worktree.hpp"
#include "lib/gitx/keep.hpp"
#include "lib/gitx/remote.hpp"
#include "lib/gitx/scratch.hpp"
#include "lib/gitx/privindex.hpp"
#include "lib/gitx/snapshot.hpp"
#include "lib/gitx/forecast.hpp"
#include "lib/gitx/diffone.hpp"
#include "lib/gitx/apply3.hpp"
#include "lib/gitx/grep.hpp"
