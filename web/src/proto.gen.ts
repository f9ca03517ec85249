// Generated from src/proto/methods.tbl and the records it names; edit those, not this file.
/* eslint-disable */

import * as J from "./proto.read";

// The protocol the hello speaks: the major the host accepts, and the feature
// level this client was built against.
export const PROTOCOL_MAJOR = 1;
export const PROTOCOL_MINOR = 20;

// Records.
export interface AddCommentParams extends CheckoutParams, LineRange {
  body: string;
}
export interface AgentRole {
  id: string;
  name: string;
  model?: string;
  provider?: string;
  maySpawn: boolean;
  briefing: string;
}
export interface ApplyPatchParams extends CheckoutParams {
  patch: string;
  check?: boolean;
}
export interface ApplyPatchResult {
  files: string[];
}
export interface ApproveSpawnParams {
  id: string;
  allow: boolean;
}
export interface AttachImageParams {
  projectId: string;
  sessionId?: string;
  name: string;
  size: number;
}
export interface AttachImageResult {
  stream: number;
  path: string;
}
export interface Autostart {
  on: boolean;
  local: boolean;
}
export interface AutostartParams {
  on: boolean;
}
export interface BisectMarkParams extends CheckoutParams {
  mark: string;
}
export interface BisectStartParams extends CheckoutParams {
  bad?: string;
  good: string;
}
export interface BisectState {
  active: boolean;
  current?: string;
  bad?: string;
  good: string[];
  skipped: string[];
  remaining: number;
  firstBad?: string;
  terms?: string[];
}
export interface BlameRange {
  line: number;
  count: number;
  commit: number;
}
export interface BlameResult {
  commits: CommitInfo[];
  ranges: BlameRange[];
  truncated?: boolean;
}
export interface BranchCreateParams extends CheckoutParams {
  name: string;
  from?: string;
  switch?: boolean;
}
export interface BranchDeleteParams extends CheckoutParams {
  name: string;
  force?: boolean;
}
export interface BranchDeleted {
  commit: string;
  short: string;
}
export interface BranchList {
  current: string;
  branches: string[];
}
export interface BranchRenameParams extends CheckoutParams {
  name: string;
  to: string;
}
export interface BranchSummary {
  branch: string;
  commit: string;
  into: string;
  intoCommit: string;
  total: number;
  commits: CommitInfo[];
  files: FileStat[];
  filesCut?: boolean;
}
export interface BrowseParams {
  path?: string;
}
export interface BrowseResult {
  path: string;
  parent?: string;
  folders: string[];
  truncated?: boolean;
}
export interface Change {
  path: string;
  from?: string;
  index: string;
  worktree: string;
  conflict: boolean;
}
export interface CheckAllowParams extends CheckoutParams {
  hash: string;
}
export interface CheckDef {
  name: string;
  command: string;
}
export interface CheckOutput {
  text: string;
  truncated: boolean;
}
export interface CheckOutputParams {
  projectId: string;
  logFile: string;
}
export interface CheckRun {
  projectId: string;
  commit: string;
  name: string;
  command: string;
  exit: number;
  startedAt: string;
  logFile: string;
  running?: boolean;
}
export interface Checkout {
  path: string;
  branch: string;
  projectId: string;
  dirty: boolean;
  ahead: number;
  behind: number;
  newBranch?: boolean;
}
export interface CheckoutParams {
  projectId: string;
  repo?: string;
  checkout?: string;
}
export interface ChecksState {
  present: boolean;
  problem?: string;
  hash?: string;
  allowed: boolean;
  commit: string;
  dirty: boolean;
  checks: CheckDef[];
  runs: CheckRun[];
}
export interface ClaudeStatus {
  installed: boolean;
  version?: string;
  signedIn?: boolean | null;
  apiKey?: boolean;
  provider?: string;
  needs?: string;
}
export interface ClaudeStatusParams {
  projectId?: string;
}
export interface CommitDetail extends CommitInfo {
  body: string;
  files: CommitFile[];
  truncated?: boolean;
}
export interface CommitFile {
  path: string;
  from?: string;
  status: string;
}
export interface CommitInfo {
  id: string;
  parents: string[];
  author: string;
  email: string;
  date: string;
  subject: string;
  session?: string;
}
export interface CommitParams extends PathsParams {
  message: string;
  expectedHead?: string;
  amend?: boolean;
  staged?: boolean;
}
export interface CommitResult {
  commit: string;
}
export interface CommitsParams extends CheckoutParams {
  commits: string[];
}
export interface CompareBranchesParams extends CheckoutParams {
  a: string;
  b: string;
}
export interface CompareBranchesResult {
  onlyA: CommitInfo[];
  onlyB: CommitInfo[];
  moreA?: boolean;
  moreB?: boolean;
}
export interface ConflictFile {
  path: string;
  ours: boolean;
  theirs: boolean;
  submodule?: boolean;
}
export interface ConflictList {
  files: ConflictFile[];
}
export interface ConflictRegion {
  path: string;
  line: number;
  ours: string;
  theirs: string;
}
export interface ConversationMatch {
  conversationId: string;
  title: string;
  updatedAt: string;
  sessionId?: string;
  snippets: string[];
}
export interface CreateParams extends PathParams {
  kind: string;
  content?: string;
}
export interface DebugSettings {
  jsDebug: string;
}
export interface DeleteCommentsParams extends CheckoutParams {
  ids: string[];
}
export interface DiffLine {
  side: string;
  line: number;
}
export interface DiffParams extends PathParams {
  staged?: boolean;
  unstaged?: boolean;
  commit?: string;
}
export interface DiffResult {
  diff: string;
  binary: boolean;
  truncated: boolean;
  version?: string;
}
export interface EarlierConversation {
  conversationId: string;
  title: string;
  updatedAt: string;
}
export interface EarlierList {
  conversations: EarlierConversation[];
}
export interface EditCommentParams extends CheckoutParams {
  id: string;
  body: string;
}
export interface EditorSettings {
  foldGutter: boolean;
  inlayHints: boolean;
  stickyLines: boolean;
}
export type Empty = Record<string, never>;
export interface Entry {
  name: string;
  kind: string;
  size: number;
  target?: string;
}
export interface EnvPair {
  name: string;
  value: string;
}
export interface EventsWantParams {
  events: string[];
}
export interface FileAtParams extends PathParams {
  ref: string;
  top?: boolean;
}
export interface FileAtResult {
  commit: string;
  path: string;
  missing?: boolean;
  stream?: number;
  size: number;
}
export interface FileStat {
  path: string;
  added: number;
  removed: number;
  binary?: boolean;
}
export interface FileWrite {
  path: string;
  at: string;
}
export interface FilesChanged extends CheckoutParams {
  paths: string[];
}
export interface FindParams extends CheckoutParams {
  query: string;
}
export interface FolderDiff {
  entries: FolderEntry[];
  skipped?: number;
  truncated?: boolean;
}
export interface FolderEntry {
  path: string;
  state: string;
}
export interface FormatOnSaveParams {
  projectId: string;
  on: boolean;
}
export interface GitOutput {
  output: string;
}
export interface HelloParams {
  major: number;
  minor: number;
  clientVersion: string;
}
export interface HelloResult {
  major: number;
  minor: number;
  version: string;
  role: string;
  machine: string;
}
export interface Helper {
  sessionId: string;
  parentId: string;
  name: string;
  state: string;
  finished: boolean;
  readByParent: boolean;
  worktrees?: string[];
}
export interface HelperResult {
  sessionId: string;
  finalMessage: string;
  branch: string;
  commits: string[];
  files: string[];
  finishedAt: string;
  readByParent: boolean;
}
export interface HistoryAuthor {
  kind: string;
  name?: string;
}
export interface HistoryEntry {
  id: string;
  path: string;
  at: string;
  by: HistoryAuthor;
  size: number;
  restored?: boolean;
}
export interface HistoryFile {
  latest: HistoryEntry;
  count: number;
  exists: boolean;
}
export interface HistoryFolder {
  files: HistoryFile[];
}
export interface HistoryList {
  entries: HistoryEntry[];
}
export interface HistoryParams extends PathParams {
  id: string;
  while?: string;
}
export interface HistorySettings {
  keepDays: number;
  maxMB: number;
}
export interface HunkParams extends PathParams {
  action: string;
  hunk: number;
  version: string;
  lines?: DiffLine[];
}
export interface IDParams {
  id: string;
}
export interface IgnoredFiles {
  count: number;
  bytes: number;
  paths: string[];
  more?: boolean;
}
export interface IntegrateParams extends CheckoutParams {
  branch: string;
  rebase?: boolean;
}
export interface Key {
  name: string;
  projectId: string;
  masked: string;
}
export interface KeyList {
  keys: Key[];
}
export interface KeyParams {
  name: string;
  projectId: string;
}
export interface KeySetParams {
  name: string;
  projectId: string;
  value: string;
}
export interface LSPAction {
  title: string;
  kind?: string;
  files: LSPFileEdit[];
}
export interface LSPActions {
  actions: LSPAction[];
}
export interface LSPCompletion {
  items: LSPCompletionItem[];
  incomplete: boolean;
  list?: number;
}
export interface LSPCompletionDoc {
  doc?: string;
  detail?: string;
}
export interface LSPCompletionDocParams extends PathParams {
  list: number;
  item: number;
}
export interface LSPCompletionItem {
  label: string;
  detail?: string;
  doc?: string;
  text: string;
  edit?: LSPTextEdit | null;
  resolve?: number;
}
export interface LSPDiagnostic {
  range: LSPRange;
  severity: number;
  message: string;
  source?: string;
}
export interface LSPDocumentSymbol {
  name: string;
  kind: string;
  detail?: string;
  range: LSPRange;
  selection: LSPRange;
  children?: LSPDocumentSymbol[];
}
export interface LSPDocumentSymbols {
  symbols: LSPDocumentSymbol[];
  truncated: boolean;
}
export interface LSPEdits {
  edits: LSPTextEdit[];
}
export interface LSPExternalFile {
  text: string;
}
export interface LSPExternalParams {
  path: string;
}
export interface LSPFileDiagnostics extends CheckoutParams {
  language: string;
  path: string;
  diagnostics: LSPDiagnostic[];
}
export interface LSPFileEdit {
  path: string;
  edits: LSPTextEdit[];
}
export interface LSPFold {
  startLine: number;
  endLine: number;
}
export interface LSPFolds {
  folds: LSPFold[];
}
export interface LSPFormatParams extends PathParams {
  range?: LSPRange | null;
  tabSize: number;
  insertSpaces: boolean;
}
export interface LSPHierarchy {
  item?: LSPHierarchyItem | null;
  items: LSPHierarchyItem[];
  truncated: boolean;
}
export interface LSPHierarchyItem {
  name: string;
  kind?: string;
  detail?: string;
  location: LSPLocation;
}
export interface LSPHierarchyParams extends LSPPositionParams {
  kind: string;
}
export interface LSPHover {
  text: string;
  range?: LSPRange | null;
}
export interface LSPInlayHint {
  position: LSPPosition;
  label: string;
  kind?: string;
  padLeft?: boolean;
  padRight?: boolean;
}
export interface LSPInlayHints {
  hints: LSPInlayHint[];
}
export interface LSPLocation {
  path: string;
  external: boolean;
  range: LSPRange;
  preview: string;
}
export interface LSPLocations {
  locations: LSPLocation[];
  truncated: boolean;
}
export interface LSPPosition {
  line: number;
  character: number;
}
export interface LSPPositionParams extends PathParams {
  line: number;
  character: number;
}
export interface LSPPrepareRename {
  range: LSPRange;
  placeholder: string;
}
export interface LSPRange {
  start: LSPPosition;
  end: LSPPosition;
}
export interface LSPRangeParams extends PathParams {
  range: LSPRange;
}
export interface LSPRenameParams extends LSPPositionParams {
  newName: string;
}
export interface LSPRestartParams extends CheckoutParams {
  language: string;
}
export interface LSPSelectionRanges {
  ranges: LSPRange[];
}
export interface LSPServer extends CheckoutParams {
  language: string;
  state: string;
  server: string;
  message?: string;
}
export interface LSPSignature {
  label: string;
  doc?: string;
  params: LSPSpan[];
}
export interface LSPSignatureHelp {
  signatures: LSPSignature[];
  active: number;
  parameter: number;
}
export interface LSPSpan {
  start: number;
  end: number;
}
export interface LSPStatusResult {
  servers: LSPServer[];
  files: LSPFileDiagnostics[];
}
export interface LSPSymbol {
  name: string;
  kind: string;
  container?: string;
  location: LSPLocation;
}
export interface LSPSyncParams extends PathParams {
  text: string;
}
export interface LSPSyncResult {
  server: LSPServer;
}
export interface LSPTextEdit {
  range: LSPRange;
  newText: string;
}
export interface LSPWorkspaceSymbols {
  symbols: LSPSymbol[];
  truncated: boolean;
}
export interface LSPWorkspaceSymbolsParams extends CheckoutParams {
  query: string;
  limit?: number;
}
export interface LastCommit extends CommitInfo {
  message: string;
  pushed: string[];
}
export interface Limits {
  limited: boolean;
  reason?: string;
  resetsAt?: number;
}
export interface LineChange extends CommitInfo {
  diff: string;
}
export interface LineLogParams extends PathParams {
  start: number;
  end: number;
}
export interface LineLogResult {
  start?: number;
  end?: number;
  uncommitted?: number;
  renamedFrom?: string;
  commits: LineChange[];
  truncated?: boolean;
}
export interface LineRange {
  path: string;
  side: string;
  line: number;
  endLine: number;
  lines: string[];
}
export interface LiveTemplate {
  abbr: string;
  language?: string;
  description?: string;
  body: string;
}
export interface LiveTemplates {
  templates: LiveTemplate[];
  unreadable?: string;
}
export interface LocalBranch {
  name: string;
  upstream?: string;
  merged: boolean;
  worktree?: string;
  commit?: string;
}
export interface LogParams extends CheckoutParams {
  ref?: string;
  path?: string;
  limit?: number;
  cursor?: string;
  author?: string;
  text?: string;
}
export interface LogResult {
  commits: CommitInfo[];
  next?: string;
}
export interface MarkSentParams extends CheckoutParams {
  ids: string[];
  to: string;
}
export interface MergeHurt {
  path: string;
  files: string[];
}
export interface MergeOrder {
  path: string;
  clean: boolean;
  breaks?: MergeHurt[];
}
export interface MergeParams extends CheckoutParams {
  commit: string;
  intoCommit: string;
  fastForward?: boolean;
}
export interface MergePreviewParams extends CheckoutParams {
  summary?: boolean;
  ignoreSpace?: boolean;
}
export interface MergeResult {
  commit?: string;
  conflicts?: ConflictFile[];
}
export interface MergeState {
  branch: string;
  commit: string;
  subject: string;
  into: string;
  intoCommit: string;
  commits: number;
  files: number;
  added: number;
  removed: number;
  passed: number;
  blocked?: string;
  diff: string;
  diffFiles: ReviewFile[];
  diffCut: boolean;
  uncommitted: string;
  uncommittedFiles: ReviewFile[];
  uncommittedCut: boolean;
  uncommittedHidden?: string;
  conflicts?: string[];
  regions?: ConflictRegion[];
  fastForward?: boolean;
}
export interface ModelParams {
  projectId: string;
  model: string;
}
export interface MoveParams extends PathParams {
  to: string;
}
export interface NamesResult {
  paths: string[];
  truncated: boolean;
}
export interface Notice {
  kind: string;
  message: string;
}
export interface OperationProgress {
  commit?: string;
  subject?: string;
  step?: number;
  total?: number;
  left: number;
}
export interface OperationResult {
  conflicts?: ConflictFile[];
}
export interface Overlap {
  a: string;
  b: string;
  files: string[];
  conflicts?: string[];
}
export interface PathParams extends CheckoutParams {
  path: string;
}
export interface PathsParams extends CheckoutParams {
  paths: string[];
}
export interface PendingRequest {
  id: string;
  sessionId: string;
  kind: string;
  toolName: string;
  toolInput: unknown;
  truncated?: boolean;
  openedAt: string;
  outcome: string;
}
export interface Project {
  id: string;
  name: string;
  root: string;
  openedAt: string;
  model?: string;
  provider?: string;
  spawnUnasked?: boolean;
  pullMode?: string;
  formatOnSave?: boolean;
  rerunOnSave?: boolean;
}
export interface ProjectList {
  projects: Project[];
}
export interface ProjectOpenParams {
  path: string;
}
export interface ProjectParams {
  projectId: string;
}
export interface Provider {
  id: string;
  name: string;
  kind: string;
  baseUrl?: string;
  model?: string;
  modelsUrl?: string;
  env?: EnvPair[];
  hasToken?: boolean;
  contextLength?: number;
  kvCacheType?: string;
  parallel?: number;
  idleTimeout?: string;
  port?: number;
}
export interface ProviderList {
  providers: Provider[];
  presets: ProviderPreset[];
}
export interface ProviderModels {
  models: string[];
}
export interface ProviderParams {
  projectId: string;
  provider: string;
}
export interface ProviderPreset {
  id: string;
  name: string;
  provider: Provider;
}
export interface ProviderSetParams {
  provider: Provider;
  token?: string;
  clearToken?: boolean;
}
export interface ProviderStatus {
  id: string;
  state?: string;
  vram?: number;
  reason?: string;
  code?: string;
  warning?: string;
  completed?: number;
  total?: number;
}
export interface PruneResult {
  pruned: number;
}
export interface PullModeParams {
  projectId: string;
  mode?: string;
}
export interface PullParams extends CheckoutParams {
  mode?: string;
}
export interface PullResult {
  output: string;
  conflicts?: ConflictFile[];
}
export interface PushParams extends CheckoutParams {
  confirm?: string;
  lease?: string;
  noUpstream?: boolean;
}
export interface PushPlan {
  branch: string;
  remote: string;
  target: string;
  newBranch?: boolean;
  commits: CommitInfo[];
  more?: boolean;
  replaced: CommitInfo[];
  moreReplaced?: boolean;
  lease?: string;
}
export interface ReadParams extends PathParams {
  have?: string;
}
export interface ReadResult {
  stream: number;
  version: string;
  size: number;
  same?: boolean;
}
export interface RebaseParams extends CheckoutParams {
  onto: string;
  steps: RebaseStep[];
  expectedHead: string;
  rewrite?: boolean;
}
export interface RebaseStep {
  commit: string;
  action: string;
  message?: string;
}
export interface RefList {
  current: string;
  local: LocalBranch[];
  remote: string[];
  tags: Tag[];
  moreTags?: boolean;
}
export interface RefusedFile {
  path: string;
  reason: string;
}
export interface RenameParams {
  id: string;
  name: string;
}
export interface ReplaceFile {
  path: string;
  version: string;
  matches: ReplaceMatch[];
}
export interface ReplaceMatch {
  line: number;
  col: number;
  before: string;
  text: string;
  after: string;
  with: string;
}
export interface ReplaceParams extends ReplacePreviewParams {
  files: ReplacePick[];
}
export interface ReplacePick {
  path: string;
  version: string;
  matches: number[];
}
export interface ReplacePreview {
  files: ReplaceFile[];
  truncated: boolean;
}
export interface ReplacePreviewParams extends SearchParams {
  replacement: string;
}
export interface ReplaceResult {
  replaced: ReplacedFile[];
  refused: RefusedFile[];
}
export interface ReplacedFile {
  path: string;
  count: number;
  before?: string;
  after?: string;
}
export interface Repo {
  path: string;
  branch: string;
}
export interface RepoList {
  repos: Repo[];
}
export interface RepoParams {
  projectId: string;
  repo?: string;
}
export interface RequestAnswerParams {
  id: string;
  decision: string;
  reason?: string;
  choice?: string;
  typed?: boolean;
  answers?: Record<string, string>;
}
export interface RequestList {
  requests: PendingRequest[];
}
export interface RerunOnSaveParams {
  projectId: string;
  on: boolean;
}
export interface ResetParams extends CheckoutParams {
  commit: string;
  mode: string;
  expectedHead: string;
}
export interface ResetPreview {
  branch: string;
  commits: number;
  unique: number;
  files: string[];
  filesTotal: number;
}
export interface ResetPreviewParams extends CheckoutParams {
  commit: string;
  expectedHead: string;
}
export interface ResolveCommentsParams extends CheckoutParams {
  ids: string[];
  resolved: boolean;
}
export interface ResolveParams extends CheckoutParams {
  path: string;
  take?: string;
}
export interface ResultList {
  results: HelperResult[];
}
export interface ReviewComment extends LineRange {
  id: string;
  body: string;
  sentTo?: string;
  sentAt?: string;
  resolved?: boolean;
}
export interface ReviewCommentList {
  comments: ReviewComment[];
}
export interface ReviewFile {
  path: string;
  from?: string;
  rel: string;
  added: number;
  removed: number;
  binary?: boolean;
  cut?: boolean;
  generated?: boolean;
}
export interface RoleList {
  roles: AgentRole[];
}
export interface SearchHit {
  path: string;
  line: number;
  col: number;
  text: string;
}
export interface SearchParams extends CheckoutParams {
  query: string;
  caseSensitive: boolean;
  regex?: boolean;
  wholeWord?: boolean;
  mask?: string;
}
export interface Session {
  id: string;
  conversationId: string;
  projectId: string;
  checkout: string;
  name: string;
  roleId?: string;
  model?: string;
  provider?: string;
  permissionMode?: string;
  effort?: string;
  forkOf?: string;
  parentId?: string;
  state: string;
  waitingFor?: string;
  exitCode?: number | null;
  stateSince: string;
  tool?: string;
  background: number;
  startedBy: string;
  launchId: string;
  pid?: number;
  termId?: string;
  filesTouched?: string[];
  writes?: FileWrite[];
  mode?: string;
  pinned?: boolean;
  queued?: string;
  worktrees?: string[];
  notice?: string;
  resuming?: boolean;
  limit?: SessionLimit | null;
  movedFrom?: string;
  stuckSince?: string;
  stuckLong?: boolean;
}
export interface SessionExited {
  id: string;
  exitCode: number;
  ended?: boolean;
}
export interface SessionLimit {
  reason: string;
  resetsAt?: number;
}
export interface SessionList {
  sessions: Session[];
}
export interface SessionMoveParams {
  id: string;
  provider: string;
  startAnyway?: boolean;
}
export interface SessionPinParams {
  id: string;
  pinned: boolean;
}
export interface SessionPreview {
  command: string;
  note?: string;
}
export interface SessionQueueParams {
  id: string;
  text: string;
  was?: string | null;
}
export interface SessionResumeParams {
  projectId: string;
  conversationId: string;
  fork?: boolean;
  cols?: number;
  rows?: number;
  startAnyway?: boolean;
}
export interface SessionSearchParams {
  projectId: string;
  query: string;
}
export interface SessionSearchResult {
  matches: ConversationMatch[];
  more?: boolean;
}
export interface SessionStartParams extends CheckoutParams {
  name?: string;
  prompt?: string;
  model?: string;
  provider?: string;
  permissionMode?: string;
  effort?: string;
  newBranch?: string;
  repos?: string[];
  roleId?: string;
  images?: string[];
  cols?: number;
  rows?: number;
  startAnyway?: boolean;
}
export interface SessionStats {
  id: string;
  processes: number;
  memory: number;
  cpuPercent?: number | null;
}
export interface SessionStatsList {
  stats: SessionStats[];
}
export interface SessionUsage {
  id: string;
  contextPercent?: number | null;
  costUsd?: number;
  model?: string;
}
export interface Settings {
  accent: string;
  shortcuts: Record<string, string>;
  macShortcuts: Record<string, string>;
  terminal: TerminalSettings;
  editor: EditorSettings;
  updateCheck: boolean;
  history: HistorySettings;
  todo: string[];
  debug: DebugSettings;
  memoryAsk: boolean;
}
export interface SettingsPatch {
  accent?: string | null;
  shortcuts?: Record<string, string> | null;
  macShortcuts?: Record<string, string> | null;
  terminal?: TerminalSettings | null;
  editor?: EditorSettings | null;
  updateCheck?: boolean | null;
  history?: HistorySettings | null;
  todo?: string[] | null;
  debug?: DebugSettings | null;
  memoryAsk?: boolean | null;
}
export interface Shelf {
  id: string;
  name: string;
  date: string;
  files: string[];
  left?: string[];
}
export interface ShelfHunk {
  path: string;
  hunk: number;
  version: string;
}
export interface ShelfIDParams extends CheckoutParams {
  id: string;
}
export interface ShelfList {
  shelves: Shelf[];
}
export interface ShelveParams extends CheckoutParams {
  name: string;
  paths?: string[];
  hunks?: ShelfHunk[];
}
export interface ShowParams extends CheckoutParams {
  commit: string;
}
export interface SpawnAskParams {
  projectId: string;
  ask: boolean;
}
export interface SpawnRequest {
  id: string;
  parentId: string;
  parent: string;
  projectId: string;
  task: string;
  worktree?: string;
  repos?: string[];
  model?: string;
  provider?: string;
  role: string;
  mode?: string;
}
export interface Stash {
  id: string;
  message: string;
  date: string;
}
export interface StashBranchParams extends CheckoutParams {
  id: string;
  name: string;
}
export interface StashDropped {
  commit: string;
  message: string;
}
export interface StashIDParams extends CheckoutParams {
  id: string;
  keep?: boolean;
}
export interface StashList {
  stashes: Stash[];
}
export interface StashParams extends CheckoutParams {
  message?: string;
  untracked?: boolean;
  paths?: string[];
}
export interface StashRestoreParams extends CheckoutParams {
  commit: string;
  message: string;
}
export interface StateNotice {
  path: string;
  message: string;
}
export interface StateNoticeList {
  notices: StateNotice[];
}
export interface StateNoticeParams {
  path: string;
}
export interface StatusResult {
  checkout: Checkout;
  head: string;
  changes: Change[];
  merging?: boolean;
  mergeMessage?: string;
  operation?: string;
  progress?: OperationProgress | null;
  staleLock?: boolean;
  staleLocks?: string[];
}
export interface StreamResult {
  stream: number;
}
export interface SwitchParams extends CheckoutParams {
  branch: string;
  remote?: boolean;
}
export interface Tag {
  name: string;
  commit: string;
  annotated?: boolean;
  subject?: string;
}
export interface TagCreateParams extends CheckoutParams {
  name: string;
  commit: string;
  message?: string;
}
export interface TagDeleteParams extends CheckoutParams {
  name: string;
  remote?: boolean;
}
export interface TagDeleted extends GitOutput {
  object: string;
}
export interface TagParams extends CheckoutParams {
  name: string;
}
export interface TagRestoreParams extends CheckoutParams {
  name: string;
  object: string;
}
export interface TeamState {
  helpers: Helper[];
  pending: SpawnRequest[];
  perSession: number;
  onComputer: number;
}
export interface TermAttachResult {
  stream: number;
  terminal: Terminal;
  replay: number;
}
export interface TermInputParams {
  id: string;
  data: string;
}
export interface TermList {
  terminals: Terminal[];
}
export interface TermOpenParams extends CheckoutParams {
  cols: number;
  rows: number;
}
export interface TermRenameParams {
  id: string;
  title: string;
}
export interface TermResizeParams {
  id: string;
  cols: number;
  rows: number;
  by?: string;
}
export interface TermResized {
  id: string;
  cols: number;
  rows: number;
  by?: string;
}
export interface Terminal {
  id: string;
  title: string;
  cols: number;
  rows: number;
  sizedBy?: string;
}
export interface TerminalSettings {
  fontSize: number;
  scrollback: number;
  cursor: string;
  cursorBlink: boolean;
}
export interface TranscriptParams {
  projectId: string;
  conversationId: string;
}
export interface TranscriptResult {
  stream: number;
  size: number;
  name: string;
}
export interface TreeResult {
  entries: Entry[];
  truncated: boolean;
}
export interface Turn {
  claude?: boolean;
  text: string;
  tools?: string[];
}
export interface TurnsPage {
  title: string;
  updatedAt: string;
  turns: Turn[];
  next?: number;
}
export interface TurnsParams {
  projectId: string;
  conversationId: string;
  after?: number;
}
export interface UndoHunkParams extends PathParams {
  into: string;
  commit: string;
  hunk: number;
  lines: string;
}
export interface UnlockParams extends CheckoutParams {
  lock?: string;
}
export interface UnshelveResult {
  files: string[];
  failed?: string[];
}
export interface Usage {
  statusLine: boolean;
  windows: UsageWindow[];
  sessions: SessionUsage[];
}
export interface UsageSetParams {
  on: boolean;
}
export interface UsageWindow {
  name: string;
  percent: number;
  resetsAt?: number;
}
export interface WhatsNew {
  version: string;
  notes: string;
}
export interface Worktree {
  path: string;
  branch: string;
  repo?: string;
  main?: boolean;
  dirty?: number;
  merged?: boolean;
  prunable?: boolean;
  kept?: string;
  made?: boolean;
  behind?: number;
  ahead?: number;
}
export interface WorktreeCreateParams {
  projectId: string;
  repo: string;
  branch: string;
}
export interface WorktreeDiff {
  commit: string;
  from?: string;
  files: CommitFile[];
  truncated?: boolean;
}
export interface WorktreeDiffParams extends CheckoutParams {
  ref: string;
  from?: string;
}
export interface WorktreeList {
  worktrees: Worktree[];
  overlaps: Overlap[];
  order: MergeOrder[];
}
export interface WorktreeRemoveParams {
  projectId: string;
  repo: string;
  path: string;
  deleteBranch: boolean;
  discard: boolean;
}
export interface WriteParams extends PathParams {
  expectedVersion: string;
  size: number;
}

// Readers of the records: what the host would hold after reading the value,
// written back as the host writes it (see proto.read.ts).
export function readAddCommentParams(v: unknown, d: AddCommentParams = {"projectId":"","path":"","side":"","line":0,"endLine":0,"lines":[],"body":""}): AddCommentParams {
  const o = J.fields(v, ["projectId", "repo", "checkout", "path", "side", "line", "endLine", "lines", "body"]);
  if (o === undefined) return d;
  const r = {} as AddCommentParams;
  r["projectId"] = J.str(o.get("projectId"), d["projectId"]);
  { const x = J.str(o.get("repo"), (d["repo"] ?? "")); if (x !== "") r["repo"] = x; }
  { const x = J.str(o.get("checkout"), (d["checkout"] ?? "")); if (x !== "") r["checkout"] = x; }
  r["path"] = J.str(o.get("path"), d["path"]);
  r["side"] = J.str(o.get("side"), d["side"]);
  r["line"] = J.int(o.get("line"), d["line"], -9223372036854775808, 9223372036854775807);
  r["endLine"] = J.int(o.get("endLine"), d["endLine"], -9223372036854775808, 9223372036854775807);
  r["lines"] = J.list(o.get("lines"), d["lines"], (x) => J.str(x, ""));
  r["body"] = J.str(o.get("body"), d["body"]);
  return r;
}
export function readAgentRole(v: unknown, d: AgentRole = {"id":"","name":"","maySpawn":false,"briefing":""}): AgentRole {
  const o = J.fields(v, ["id", "name", "model", "provider", "maySpawn", "briefing"]);
  if (o === undefined) return d;
  const r = {} as AgentRole;
  r["id"] = J.str(o.get("id"), d["id"]);
  r["name"] = J.str(o.get("name"), d["name"]);
  { const x = J.str(o.get("model"), (d["model"] ?? "")); if (x !== "") r["model"] = x; }
  { const x = J.str(o.get("provider"), (d["provider"] ?? "")); if (x !== "") r["provider"] = x; }
  r["maySpawn"] = J.bool(o.get("maySpawn"), d["maySpawn"]);
  r["briefing"] = J.str(o.get("briefing"), d["briefing"]);
  return r;
}
export function readApplyPatchParams(v: unknown, d: ApplyPatchParams = {"projectId":"","patch":""}): ApplyPatchParams {
  const o = J.fields(v, ["projectId", "repo", "checkout", "patch", "check"]);
  if (o === undefined) return d;
  const r = {} as ApplyPatchParams;
  r["projectId"] = J.str(o.get("projectId"), d["projectId"]);
  { const x = J.str(o.get("repo"), (d["repo"] ?? "")); if (x !== "") r["repo"] = x; }
  { const x = J.str(o.get("checkout"), (d["checkout"] ?? "")); if (x !== "") r["checkout"] = x; }
  r["patch"] = J.str(o.get("patch"), d["patch"]);
  { const x = J.bool(o.get("check"), (d["check"] ?? false)); if (x) r["check"] = x; }
  return r;
}
export function readApplyPatchResult(v: unknown, d: ApplyPatchResult = {"files":[]}): ApplyPatchResult {
  const o = J.fields(v, ["files"]);
  if (o === undefined) return d;
  const r = {} as ApplyPatchResult;
  r["files"] = J.list(o.get("files"), d["files"], (x) => J.str(x, ""));
  return r;
}
export function readApproveSpawnParams(v: unknown, d: ApproveSpawnParams = {"id":"","allow":false}): ApproveSpawnParams {
  const o = J.fields(v, ["id", "allow"]);
  if (o === undefined) return d;
  const r = {} as ApproveSpawnParams;
  r["id"] = J.str(o.get("id"), d["id"]);
  r["allow"] = J.bool(o.get("allow"), d["allow"]);
  return r;
}
export function readAttachImageParams(v: unknown, d: AttachImageParams = {"projectId":"","name":"","size":0}): AttachImageParams {
  const o = J.fields(v, ["projectId", "sessionId", "name", "size"]);
  if (o === undefined) return d;
  const r = {} as AttachImageParams;
  r["projectId"] = J.str(o.get("projectId"), d["projectId"]);
  { const x = J.str(o.get("sessionId"), (d["sessionId"] ?? "")); if (x !== "") r["sessionId"] = x; }
  r["name"] = J.str(o.get("name"), d["name"]);
  r["size"] = J.int(o.get("size"), d["size"], -9223372036854775808, 9223372036854775807);
  return r;
}
export function readAttachImageResult(v: unknown, d: AttachImageResult = {"stream":0,"path":""}): AttachImageResult {
  const o = J.fields(v, ["stream", "path"]);
  if (o === undefined) return d;
  const r = {} as AttachImageResult;
  r["stream"] = J.int(o.get("stream"), d["stream"], 0, 4294967295);
  r["path"] = J.str(o.get("path"), d["path"]);
  return r;
}
export function readAutostart(v: unknown, d: Autostart = {"on":false,"local":false}): Autostart {
  const o = J.fields(v, ["on", "local"]);
  if (o === undefined) return d;
  const r = {} as Autostart;
  r["on"] = J.bool(o.get("on"), d["on"]);
  r["local"] = J.bool(o.get("local"), d["local"]);
  return r;
}
export function readAutostartParams(v: unknown, d: AutostartParams = {"on":false}): AutostartParams {
  const o = J.fields(v, ["on"]);
  if (o === undefined) return d;
  const r = {} as AutostartParams;
  r["on"] = J.bool(o.get("on"), d["on"]);
  return r;
}
export function readBisectMarkParams(v: unknown, d: BisectMarkParams = {"projectId":"","mark":""}): BisectMarkParams {
  const o = J.fields(v, ["projectId", "repo", "checkout", "mark"]);
  if (o === undefined) return d;
  const r = {} as BisectMarkParams;
  r["projectId"] = J.str(o.get("projectId"), d["projectId"]);
  { const x = J.str(o.get("repo"), (d["repo"] ?? "")); if (x !== "") r["repo"] = x; }
  { const x = J.str(o.get("checkout"), (d["checkout"] ?? "")); if (x !== "") r["checkout"] = x; }
  r["mark"] = J.str(o.get("mark"), d["mark"]);
  return r;
}
export function readBisectStartParams(v: unknown, d: BisectStartParams = {"projectId":"","good":""}): BisectStartParams {
  const o = J.fields(v, ["projectId", "repo", "checkout", "bad", "good"]);
  if (o === undefined) return d;
  const r = {} as BisectStartParams;
  r["projectId"] = J.str(o.get("projectId"), d["projectId"]);
  { const x = J.str(o.get("repo"), (d["repo"] ?? "")); if (x !== "") r["repo"] = x; }
  { const x = J.str(o.get("checkout"), (d["checkout"] ?? "")); if (x !== "") r["checkout"] = x; }
  { const x = J.str(o.get("bad"), (d["bad"] ?? "")); if (x !== "") r["bad"] = x; }
  r["good"] = J.str(o.get("good"), d["good"]);
  return r;
}
export function readBisectState(v: unknown, d: BisectState = {"active":false,"good":[],"skipped":[],"remaining":0}): BisectState {
  const o = J.fields(v, ["active", "current", "bad", "good", "skipped", "remaining", "firstBad", "terms"]);
  if (o === undefined) return d;
  const r = {} as BisectState;
  r["active"] = J.bool(o.get("active"), d["active"]);
  { const x = J.str(o.get("current"), (d["current"] ?? "")); if (x !== "") r["current"] = x; }
  { const x = J.str(o.get("bad"), (d["bad"] ?? "")); if (x !== "") r["bad"] = x; }
  r["good"] = J.list(o.get("good"), d["good"], (x) => J.str(x, ""));
  r["skipped"] = J.list(o.get("skipped"), d["skipped"], (x) => J.str(x, ""));
  r["remaining"] = J.int(o.get("remaining"), d["remaining"], -9223372036854775808, 9223372036854775807);
  { const x = J.str(o.get("firstBad"), (d["firstBad"] ?? "")); if (x !== "") r["firstBad"] = x; }
  { const x = J.list(o.get("terms"), (d["terms"] ?? []), (x) => J.str(x, "")); if (x.length > 0) r["terms"] = x; }
  return r;
}
export function readBlameRange(v: unknown, d: BlameRange = {"line":0,"count":0,"commit":0}): BlameRange {
  const o = J.fields(v, ["line", "count", "commit"]);
  if (o === undefined) return d;
  const r = {} as BlameRange;
  r["line"] = J.int(o.get("line"), d["line"], -9223372036854775808, 9223372036854775807);
  r["count"] = J.int(o.get("count"), d["count"], -9223372036854775808, 9223372036854775807);
  r["commit"] = J.int(o.get("commit"), d["commit"], -9223372036854775808, 9223372036854775807);
  return r;
}
export function readBlameResult(v: unknown, d: BlameResult = {"commits":[],"ranges":[]}): BlameResult {
  const o = J.fields(v, ["commits", "ranges", "truncated"]);
  if (o === undefined) return d;
  const r = {} as BlameResult;
  r["commits"] = J.list(o.get("commits"), d["commits"], (x) => readCommitInfo(x));
  r["ranges"] = J.list(o.get("ranges"), d["ranges"], (x) => readBlameRange(x));
  { const x = J.bool(o.get("truncated"), (d["truncated"] ?? false)); if (x) r["truncated"] = x; }
  return r;
}
export function readBranchCreateParams(v: unknown, d: BranchCreateParams = {"projectId":"","name":""}): BranchCreateParams {
  const o = J.fields(v, ["projectId", "repo", "checkout", "name", "from", "switch"]);
  if (o === undefined) return d;
  const r = {} as BranchCreateParams;
  r["projectId"] = J.str(o.get("projectId"), d["projectId"]);
  { const x = J.str(o.get("repo"), (d["repo"] ?? "")); if (x !== "") r["repo"] = x; }
  { const x = J.str(o.get("checkout"), (d["checkout"] ?? "")); if (x !== "") r["checkout"] = x; }
  r["name"] = J.str(o.get("name"), d["name"]);
  { const x = J.str(o.get("from"), (d["from"] ?? "")); if (x !== "") r["from"] = x; }
  { const x = J.bool(o.get("switch"), (d["switch"] ?? false)); if (x) r["switch"] = x; }
  return r;
}
export function readBranchDeleteParams(v: unknown, d: BranchDeleteParams = {"projectId":"","name":""}): BranchDeleteParams {
  const o = J.fields(v, ["projectId", "repo", "checkout", "name", "force"]);
  if (o === undefined) return d;
  const r = {} as BranchDeleteParams;
  r["projectId"] = J.str(o.get("projectId"), d["projectId"]);
  { const x = J.str(o.get("repo"), (d["repo"] ?? "")); if (x !== "") r["repo"] = x; }
  { const x = J.str(o.get("checkout"), (d["checkout"] ?? "")); if (x !== "") r["checkout"] = x; }
  r["name"] = J.str(o.get("name"), d["name"]);
  { const x = J.bool(o.get("force"), (d["force"] ?? false)); if (x) r["force"] = x; }
  return r;
}
export function readBranchDeleted(v: unknown, d: BranchDeleted = {"commit":"","short":""}): BranchDeleted {
  const o = J.fields(v, ["commit", "short"]);
  if (o === undefined) return d;
  const r = {} as BranchDeleted;
  r["commit"] = J.str(o.get("commit"), d["commit"]);
  r["short"] = J.str(o.get("short"), d["short"]);
  return r;
}
export function readBranchList(v: unknown, d: BranchList = {"current":"","branches":[]}): BranchList {
  const o = J.fields(v, ["current", "branches"]);
  if (o === undefined) return d;
  const r = {} as BranchList;
  r["current"] = J.str(o.get("current"), d["current"]);
  r["branches"] = J.list(o.get("branches"), d["branches"], (x) => J.str(x, ""));
  return r;
}
export function readBranchRenameParams(v: unknown, d: BranchRenameParams = {"projectId":"","name":"","to":""}): BranchRenameParams {
  const o = J.fields(v, ["projectId", "repo", "checkout", "name", "to"]);
  if (o === undefined) return d;
  const r = {} as BranchRenameParams;
  r["projectId"] = J.str(o.get("projectId"), d["projectId"]);
  { const x = J.str(o.get("repo"), (d["repo"] ?? "")); if (x !== "") r["repo"] = x; }
  { const x = J.str(o.get("checkout"), (d["checkout"] ?? "")); if (x !== "") r["checkout"] = x; }
  r["name"] = J.str(o.get("name"), d["name"]);
  r["to"] = J.str(o.get("to"), d["to"]);
  return r;
}
export function readBranchSummary(v: unknown, d: BranchSummary = {"branch":"","commit":"","into":"","intoCommit":"","total":0,"commits":[],"files":[]}): BranchSummary {
  const o = J.fields(v, ["branch", "commit", "into", "intoCommit", "total", "commits", "files", "filesCut"]);
  if (o === undefined) return d;
  const r = {} as BranchSummary;
  r["branch"] = J.str(o.get("branch"), d["branch"]);
  r["commit"] = J.str(o.get("commit"), d["commit"]);
  r["into"] = J.str(o.get("into"), d["into"]);
  r["intoCommit"] = J.str(o.get("intoCommit"), d["intoCommit"]);
  r["total"] = J.int(o.get("total"), d["total"], -9223372036854775808, 9223372036854775807);
  r["commits"] = J.list(o.get("commits"), d["commits"], (x) => readCommitInfo(x));
  r["files"] = J.list(o.get("files"), d["files"], (x) => readFileStat(x));
  { const x = J.bool(o.get("filesCut"), (d["filesCut"] ?? false)); if (x) r["filesCut"] = x; }
  return r;
}
export function readBrowseParams(v: unknown, d: BrowseParams = {}): BrowseParams {
  const o = J.fields(v, ["path"]);
  if (o === undefined) return d;
  const r = {} as BrowseParams;
  { const x = J.str(o.get("path"), (d["path"] ?? "")); if (x !== "") r["path"] = x; }
  return r;
}
export function readBrowseResult(v: unknown, d: BrowseResult = {"path":"","folders":[]}): BrowseResult {
  const o = J.fields(v, ["path", "parent", "folders", "truncated"]);
  if (o === undefined) return d;
  const r = {} as BrowseResult;
  r["path"] = J.str(o.get("path"), d["path"]);
  { const x = J.str(o.get("parent"), (d["parent"] ?? "")); if (x !== "") r["parent"] = x; }
  r["folders"] = J.list(o.get("folders"), d["folders"], (x) => J.str(x, ""));
  { const x = J.bool(o.get("truncated"), (d["truncated"] ?? false)); if (x) r["truncated"] = x; }
  return r;
}
export function readChange(v: unknown, d: Change = {"path":"","index":"","worktree":"","conflict":false}): Change {
  const o = J.fields(v, ["path", "from", "index", "worktree", "conflict"]);
  if (o === undefined) return d;
  const r = {} as Change;
  r["path"] = J.str(o.get("path"), d["path"]);
  { const x = J.str(o.get("from"), (d["from"] ?? "")); if (x !== "") r["from"] = x; }
  r["index"] = J.str(o.get("index"), d["index"]);
  r["worktree"] = J.str(o.get("worktree"), d["worktree"]);
  r["conflict"] = J.bool(o.get("conflict"), d["conflict"]);
  return r;
}
export function readCheckAllowParams(v: unknown, d: CheckAllowParams = {"projectId":"","hash":""}): CheckAllowParams {
  const o = J.fields(v, ["projectId", "repo", "checkout", "hash"]);
  if (o === undefined) return d;
  const r = {} as CheckAllowParams;
  r["projectId"] = J.str(o.get("projectId"), d["projectId"]);
  { const x = J.str(o.get("repo"), (d["repo"] ?? "")); if (x !== "") r["repo"] = x; }
  { const x = J.str(o.get("checkout"), (d["checkout"] ?? "")); if (x !== "") r["checkout"] = x; }
  r["hash"] = J.str(o.get("hash"), d["hash"]);
  return r;
}
export function readCheckDef(v: unknown, d: CheckDef = {"name":"","command":""}): CheckDef {
  const o = J.fields(v, ["name", "command"]);
  if (o === undefined) return d;
  const r = {} as CheckDef;
  r["name"] = J.str(o.get("name"), d["name"]);
  r["command"] = J.str(o.get("command"), d["command"]);
  return r;
}
export function readCheckOutput(v: unknown, d: CheckOutput = {"text":"","truncated":false}): CheckOutput {
  const o = J.fields(v, ["text", "truncated"]);
  if (o === undefined) return d;
  const r = {} as CheckOutput;
  r["text"] = J.str(o.get("text"), d["text"]);
  r["truncated"] = J.bool(o.get("truncated"), d["truncated"]);
  return r;
}
export function readCheckOutputParams(v: unknown, d: CheckOutputParams = {"projectId":"","logFile":""}): CheckOutputParams {
  const o = J.fields(v, ["projectId", "logFile"]);
  if (o === undefined) return d;
  const r = {} as CheckOutputParams;
  r["projectId"] = J.str(o.get("projectId"), d["projectId"]);
  r["logFile"] = J.str(o.get("logFile"), d["logFile"]);
  return r;
}
export function readCheckRun(v: unknown, d: CheckRun = {"projectId":"","commit":"","name":"","command":"","exit":0,"startedAt":"","logFile":""}): CheckRun {
  const o = J.fields(v, ["projectId", "commit", "name", "command", "exit", "startedAt", "logFile", "running"]);
  if (o === undefined) return d;
  const r = {} as CheckRun;
  r["projectId"] = J.str(o.get("projectId"), d["projectId"]);
  r["commit"] = J.str(o.get("commit"), d["commit"]);
  r["name"] = J.str(o.get("name"), d["name"]);
  r["command"] = J.str(o.get("command"), d["command"]);
  r["exit"] = J.int(o.get("exit"), d["exit"], -9223372036854775808, 9223372036854775807);
  r["startedAt"] = J.str(o.get("startedAt"), d["startedAt"]);
  r["logFile"] = J.str(o.get("logFile"), d["logFile"]);
  { const x = J.bool(o.get("running"), (d["running"] ?? false)); if (x) r["running"] = x; }
  return r;
}
export function readCheckout(v: unknown, d: Checkout = {"path":"","branch":"","projectId":"","dirty":false,"ahead":0,"behind":0}): Checkout {
  const o = J.fields(v, ["path", "branch", "projectId", "dirty", "ahead", "behind", "newBranch"]);
  if (o === undefined) return d;
  const r = {} as Checkout;
  r["path"] = J.str(o.get("path"), d["path"]);
  r["branch"] = J.str(o.get("branch"), d["branch"]);
  r["projectId"] = J.str(o.get("projectId"), d["projectId"]);
  r["dirty"] = J.bool(o.get("dirty"), d["dirty"]);
  r["ahead"] = J.int(o.get("ahead"), d["ahead"], -9223372036854775808, 9223372036854775807);
  r["behind"] = J.int(o.get("behind"), d["behind"], -9223372036854775808, 9223372036854775807);
  { const x = J.bool(o.get("newBranch"), (d["newBranch"] ?? false)); if (x) r["newBranch"] = x; }
  return r;
}
export function readCheckoutParams(v: unknown, d: CheckoutParams = {"projectId":""}): CheckoutParams {
  const o = J.fields(v, ["projectId", "repo", "checkout"]);
  if (o === undefined) return d;
  const r = {} as CheckoutParams;
  r["projectId"] = J.str(o.get("projectId"), d["projectId"]);
  { const x = J.str(o.get("repo"), (d["repo"] ?? "")); if (x !== "") r["repo"] = x; }
  { const x = J.str(o.get("checkout"), (d["checkout"] ?? "")); if (x !== "") r["checkout"] = x; }
  return r;
}
export function readChecksState(v: unknown, d: ChecksState = {"present":false,"allowed":false,"commit":"","dirty":false,"checks":[],"runs":[]}): ChecksState {
  const o = J.fields(v, ["present", "problem", "hash", "allowed", "commit", "dirty", "checks", "runs"]);
  if (o === undefined) return d;
  const r = {} as ChecksState;
  r["present"] = J.bool(o.get("present"), d["present"]);
  { const x = J.str(o.get("problem"), (d["problem"] ?? "")); if (x !== "") r["problem"] = x; }
  { const x = J.str(o.get("hash"), (d["hash"] ?? "")); if (x !== "") r["hash"] = x; }
  r["allowed"] = J.bool(o.get("allowed"), d["allowed"]);
  r["commit"] = J.str(o.get("commit"), d["commit"]);
  r["dirty"] = J.bool(o.get("dirty"), d["dirty"]);
  r["checks"] = J.list(o.get("checks"), d["checks"], (x) => readCheckDef(x));
  r["runs"] = J.list(o.get("runs"), d["runs"], (x) => readCheckRun(x));
  return r;
}
export function readClaudeStatus(v: unknown, d: ClaudeStatus = {"installed":false}): ClaudeStatus {
  const o = J.fields(v, ["installed", "version", "signedIn", "apiKey", "provider", "needs"]);
  if (o === undefined) return d;
  const r = {} as ClaudeStatus;
  r["installed"] = J.bool(o.get("installed"), d["installed"]);
  { const x = J.str(o.get("version"), (d["version"] ?? "")); if (x !== "") r["version"] = x; }
  { const x = J.opt(o.get("signedIn"), (d["signedIn"] ?? null), (x) => J.bool(x, false)); if (x !== null) r["signedIn"] = x; }
  { const x = J.bool(o.get("apiKey"), (d["apiKey"] ?? false)); if (x) r["apiKey"] = x; }
  { const x = J.str(o.get("provider"), (d["provider"] ?? "")); if (x !== "") r["provider"] = x; }
  { const x = J.str(o.get("needs"), (d["needs"] ?? "")); if (x !== "") r["needs"] = x; }
  return r;
}
export function readClaudeStatusParams(v: unknown, d: ClaudeStatusParams = {}): ClaudeStatusParams {
  const o = J.fields(v, ["projectId"]);
  if (o === undefined) return d;
  const r = {} as ClaudeStatusParams;
  { const x = J.str(o.get("projectId"), (d["projectId"] ?? "")); if (x !== "") r["projectId"] = x; }
  return r;
}
export function readCommitDetail(v: unknown, d: CommitDetail = {"id":"","parents":[],"author":"","email":"","date":"","subject":"","body":"","files":[]}): CommitDetail {
  const o = J.fields(v, ["id", "parents", "author", "email", "date", "subject", "session", "body", "files", "truncated"]);
  if (o === undefined) return d;
  const r = {} as CommitDetail;
  r["id"] = J.str(o.get("id"), d["id"]);
  r["parents"] = J.list(o.get("parents"), d["parents"], (x) => J.str(x, ""));
  r["author"] = J.str(o.get("author"), d["author"]);
  r["email"] = J.str(o.get("email"), d["email"]);
  r["date"] = J.str(o.get("date"), d["date"]);
  r["subject"] = J.str(o.get("subject"), d["subject"]);
  { const x = J.str(o.get("session"), (d["session"] ?? "")); if (x !== "") r["session"] = x; }
  r["body"] = J.str(o.get("body"), d["body"]);
  r["files"] = J.list(o.get("files"), d["files"], (x) => readCommitFile(x));
  { const x = J.bool(o.get("truncated"), (d["truncated"] ?? false)); if (x) r["truncated"] = x; }
  return r;
}
export function readCommitFile(v: unknown, d: CommitFile = {"path":"","status":""}): CommitFile {
  const o = J.fields(v, ["path", "from", "status"]);
  if (o === undefined) return d;
  const r = {} as CommitFile;
  r["path"] = J.str(o.get("path"), d["path"]);
  { const x = J.str(o.get("from"), (d["from"] ?? "")); if (x !== "") r["from"] = x; }
  r["status"] = J.str(o.get("status"), d["status"]);
  return r;
}
export function readCommitInfo(v: unknown, d: CommitInfo = {"id":"","parents":[],"author":"","email":"","date":"","subject":""}): CommitInfo {
  const o = J.fields(v, ["id", "parents", "author", "email", "date", "subject", "session"]);
  if (o === undefined) return d;
  const r = {} as CommitInfo;
  r["id"] = J.str(o.get("id"), d["id"]);
  r["parents"] = J.list(o.get("parents"), d["parents"], (x) => J.str(x, ""));
  r["author"] = J.str(o.get("author"), d["author"]);
  r["email"] = J.str(o.get("email"), d["email"]);
  r["date"] = J.str(o.get("date"), d["date"]);
  r["subject"] = J.str(o.get("subject"), d["subject"]);
  { const x = J.str(o.get("session"), (d["session"] ?? "")); if (x !== "") r["session"] = x; }
  return r;
}
export function readCommitParams(v: unknown, d: CommitParams = {"projectId":"","paths":[],"message":""}): CommitParams {
  const o = J.fields(v, ["projectId", "repo", "checkout", "paths", "message", "expectedHead", "amend", "staged"]);
  if (o === undefined) return d;
  const r = {} as CommitParams;
  r["projectId"] = J.str(o.get("projectId"), d["projectId"]);
  { const x = J.str(o.get("repo"), (d["repo"] ?? "")); if (x !== "") r["repo"] = x; }
  { const x = J.str(o.get("checkout"), (d["checkout"] ?? "")); if (x !== "") r["checkout"] = x; }
  r["paths"] = J.list(o.get("paths"), d["paths"], (x) => J.str(x, ""));
  r["message"] = J.str(o.get("message"), d["message"]);
  { const x = J.str(o.get("expectedHead"), (d["expectedHead"] ?? "")); if (x !== "") r["expectedHead"] = x; }
  { const x = J.bool(o.get("amend"), (d["amend"] ?? false)); if (x) r["amend"] = x; }
  { const x = J.bool(o.get("staged"), (d["staged"] ?? false)); if (x) r["staged"] = x; }
  return r;
}
export function readCommitResult(v: unknown, d: CommitResult = {"commit":""}): CommitResult {
  const o = J.fields(v, ["commit"]);
  if (o === undefined) return d;
  const r = {} as CommitResult;
  r["commit"] = J.str(o.get("commit"), d["commit"]);
  return r;
}
export function readCommitsParams(v: unknown, d: CommitsParams = {"projectId":"","commits":[]}): CommitsParams {
  const o = J.fields(v, ["projectId", "repo", "checkout", "commits"]);
  if (o === undefined) return d;
  const r = {} as CommitsParams;
  r["projectId"] = J.str(o.get("projectId"), d["projectId"]);
  { const x = J.str(o.get("repo"), (d["repo"] ?? "")); if (x !== "") r["repo"] = x; }
  { const x = J.str(o.get("checkout"), (d["checkout"] ?? "")); if (x !== "") r["checkout"] = x; }
  r["commits"] = J.list(o.get("commits"), d["commits"], (x) => J.str(x, ""));
  return r;
}
export function readCompareBranchesParams(v: unknown, d: CompareBranchesParams = {"projectId":"","a":"","b":""}): CompareBranchesParams {
  const o = J.fields(v, ["projectId", "repo", "checkout", "a", "b"]);
  if (o === undefined) return d;
  const r = {} as CompareBranchesParams;
  r["projectId"] = J.str(o.get("projectId"), d["projectId"]);
  { const x = J.str(o.get("repo"), (d["repo"] ?? "")); if (x !== "") r["repo"] = x; }
  { const x = J.str(o.get("checkout"), (d["checkout"] ?? "")); if (x !== "") r["checkout"] = x; }
  r["a"] = J.str(o.get("a"), d["a"]);
  r["b"] = J.str(o.get("b"), d["b"]);
  return r;
}
export function readCompareBranchesResult(v: unknown, d: CompareBranchesResult = {"onlyA":[],"onlyB":[]}): CompareBranchesResult {
  const o = J.fields(v, ["onlyA", "onlyB", "moreA", "moreB"]);
  if (o === undefined) return d;
  const r = {} as CompareBranchesResult;
  r["onlyA"] = J.list(o.get("onlyA"), d["onlyA"], (x) => readCommitInfo(x));
  r["onlyB"] = J.list(o.get("onlyB"), d["onlyB"], (x) => readCommitInfo(x));
  { const x = J.bool(o.get("moreA"), (d["moreA"] ?? false)); if (x) r["moreA"] = x; }
  { const x = J.bool(o.get("moreB"), (d["moreB"] ?? false)); if (x) r["moreB"] = x; }
  return r;
}
export function readConflictFile(v: unknown, d: ConflictFile = {"path":"","ours":false,"theirs":false}): ConflictFile {
  const o = J.fields(v, ["path", "ours", "theirs", "submodule"]);
  if (o === undefined) return d;
  const r = {} as ConflictFile;
  r["path"] = J.str(o.get("path"), d["path"]);
  r["ours"] = J.bool(o.get("ours"), d["ours"]);
  r["theirs"] = J.bool(o.get("theirs"), d["theirs"]);
  { const x = J.bool(o.get("submodule"), (d["submodule"] ?? false)); if (x) r["submodule"] = x; }
  return r;
}
export function readConflictList(v: unknown, d: ConflictList = {"files":[]}): ConflictList {
  const o = J.fields(v, ["files"]);
  if (o === undefined) return d;
  const r = {} as ConflictList;
  r["files"] = J.list(o.get("files"), d["files"], (x) => readConflictFile(x));
  return r;
}
export function readConflictRegion(v: unknown, d: ConflictRegion = {"path":"","line":0,"ours":"","theirs":""}): ConflictRegion {
  const o = J.fields(v, ["path", "line", "ours", "theirs"]);
  if (o === undefined) return d;
  const r = {} as ConflictRegion;
  r["path"] = J.str(o.get("path"), d["path"]);
  r["line"] = J.int(o.get("line"), d["line"], -9223372036854775808, 9223372036854775807);
  r["ours"] = J.str(o.get("ours"), d["ours"]);
  r["theirs"] = J.str(o.get("theirs"), d["theirs"]);
  return r;
}
export function readConversationMatch(v: unknown, d: ConversationMatch = {"conversationId":"","title":"","updatedAt":"","snippets":[]}): ConversationMatch {
  const o = J.fields(v, ["conversationId", "title", "updatedAt", "sessionId", "snippets"]);
  if (o === undefined) return d;
  const r = {} as ConversationMatch;
  r["conversationId"] = J.str(o.get("conversationId"), d["conversationId"]);
  r["title"] = J.str(o.get("title"), d["title"]);
  r["updatedAt"] = J.str(o.get("updatedAt"), d["updatedAt"]);
  { const x = J.str(o.get("sessionId"), (d["sessionId"] ?? "")); if (x !== "") r["sessionId"] = x; }
  r["snippets"] = J.list(o.get("snippets"), d["snippets"], (x) => J.str(x, ""));
  return r;
}
export function readCreateParams(v: unknown, d: CreateParams = {"projectId":"","path":"","kind":""}): CreateParams {
  const o = J.fields(v, ["projectId", "repo", "checkout", "path", "kind", "content"]);
  if (o === undefined) return d;
  const r = {} as CreateParams;
  r["projectId"] = J.str(o.get("projectId"), d["projectId"]);
  { const x = J.str(o.get("repo"), (d["repo"] ?? "")); if (x !== "") r["repo"] = x; }
  { const x = J.str(o.get("checkout"), (d["checkout"] ?? "")); if (x !== "") r["checkout"] = x; }
  r["path"] = J.str(o.get("path"), d["path"]);
  r["kind"] = J.str(o.get("kind"), d["kind"]);
  { const x = J.str(o.get("content"), (d["content"] ?? "")); if (x !== "") r["content"] = x; }
  return r;
}
export function readDebugSettings(v: unknown, d: DebugSettings = {"jsDebug":""}): DebugSettings {
  const o = J.fields(v, ["jsDebug"]);
  if (o === undefined) return d;
  const r = {} as DebugSettings;
  r["jsDebug"] = J.str(o.get("jsDebug"), d["jsDebug"]);
  return r;
}
export function readDeleteCommentsParams(v: unknown, d: DeleteCommentsParams = {"projectId":"","ids":[]}): DeleteCommentsParams {
  const o = J.fields(v, ["projectId", "repo", "checkout", "ids"]);
  if (o === undefined) return d;
  const r = {} as DeleteCommentsParams;
  r["projectId"] = J.str(o.get("projectId"), d["projectId"]);
  { const x = J.str(o.get("repo"), (d["repo"] ?? "")); if (x !== "") r["repo"] = x; }
  { const x = J.str(o.get("checkout"), (d["checkout"] ?? "")); if (x !== "") r["checkout"] = x; }
  r["ids"] = J.list(o.get("ids"), d["ids"], (x) => J.str(x, ""));
  return r;
}
export function readDiffLine(v: unknown, d: DiffLine = {"side":"","line":0}): DiffLine {
  const o = J.fields(v, ["side", "line"]);
  if (o === undefined) return d;
  const r = {} as DiffLine;
  r["side"] = J.str(o.get("side"), d["side"]);
  r["line"] = J.int(o.get("line"), d["line"], -9223372036854775808, 9223372036854775807);
  return r;
}
export function readDiffParams(v: unknown, d: DiffParams = {"projectId":"","path":""}): DiffParams {
  const o = J.fields(v, ["projectId", "repo", "checkout", "path", "staged", "unstaged", "commit"]);
  if (o === undefined) return d;
  const r = {} as DiffParams;
  r["projectId"] = J.str(o.get("projectId"), d["projectId"]);
  { const x = J.str(o.get("repo"), (d["repo"] ?? "")); if (x !== "") r["repo"] = x; }
  { const x = J.str(o.get("checkout"), (d["checkout"] ?? "")); if (x !== "") r["checkout"] = x; }
  r["path"] = J.str(o.get("path"), d["path"]);
  { const x = J.bool(o.get("staged"), (d["staged"] ?? false)); if (x) r["staged"] = x; }
  { const x = J.bool(o.get("unstaged"), (d["unstaged"] ?? false)); if (x) r["unstaged"] = x; }
  { const x = J.str(o.get("commit"), (d["commit"] ?? "")); if (x !== "") r["commit"] = x; }
  return r;
}
export function readDiffResult(v: unknown, d: DiffResult = {"diff":"","binary":false,"truncated":false}): DiffResult {
  const o = J.fields(v, ["diff", "binary", "truncated", "version"]);
  if (o === undefined) return d;
  const r = {} as DiffResult;
  r["diff"] = J.str(o.get("diff"), d["diff"]);
  r["binary"] = J.bool(o.get("binary"), d["binary"]);
  r["truncated"] = J.bool(o.get("truncated"), d["truncated"]);
  { const x = J.str(o.get("version"), (d["version"] ?? "")); if (x !== "") r["version"] = x; }
  return r;
}
export function readEarlierConversation(v: unknown, d: EarlierConversation = {"conversationId":"","title":"","updatedAt":""}): EarlierConversation {
  const o = J.fields(v, ["conversationId", "title", "updatedAt"]);
  if (o === undefined) return d;
  const r = {} as EarlierConversation;
  r["conversationId"] = J.str(o.get("conversationId"), d["conversationId"]);
  r["title"] = J.str(o.get("title"), d["title"]);
  r["updatedAt"] = J.str(o.get("updatedAt"), d["updatedAt"]);
  return r;
}
export function readEarlierList(v: unknown, d: EarlierList = {"conversations":[]}): EarlierList {
  const o = J.fields(v, ["conversations"]);
  if (o === undefined) return d;
  const r = {} as EarlierList;
  r["conversations"] = J.list(o.get("conversations"), d["conversations"], (x) => readEarlierConversation(x));
  return r;
}
export function readEditCommentParams(v: unknown, d: EditCommentParams = {"projectId":"","id":"","body":""}): EditCommentParams {
  const o = J.fields(v, ["projectId", "repo", "checkout", "id", "body"]);
  if (o === undefined) return d;
  const r = {} as EditCommentParams;
  r["projectId"] = J.str(o.get("projectId"), d["projectId"]);
  { const x = J.str(o.get("repo"), (d["repo"] ?? "")); if (x !== "") r["repo"] = x; }
  { const x = J.str(o.get("checkout"), (d["checkout"] ?? "")); if (x !== "") r["checkout"] = x; }
  r["id"] = J.str(o.get("id"), d["id"]);
  r["body"] = J.str(o.get("body"), d["body"]);
  return r;
}
export function readEditorSettings(v: unknown, d: EditorSettings = {"foldGutter":false,"inlayHints":false,"stickyLines":false}): EditorSettings {
  const o = J.fields(v, ["foldGutter", "inlayHints", "stickyLines"]);
  if (o === undefined) return d;
  const r = {} as EditorSettings;
  r["foldGutter"] = J.bool(o.get("foldGutter"), d["foldGutter"]);
  r["inlayHints"] = J.bool(o.get("inlayHints"), d["inlayHints"]);
  r["stickyLines"] = J.bool(o.get("stickyLines"), d["stickyLines"]);
  return r;
}
export function readEmpty(v: unknown, d: Empty = {}): Empty {
  return J.fields(v, []) === undefined ? d : {};
}
export function readEntry(v: unknown, d: Entry = {"name":"","kind":"","size":0}): Entry {
  const o = J.fields(v, ["name", "kind", "size", "target"]);
  if (o === undefined) return d;
  const r = {} as Entry;
  r["name"] = J.str(o.get("name"), d["name"]);
  r["kind"] = J.str(o.get("kind"), d["kind"]);
  r["size"] = J.int(o.get("size"), d["size"], -9223372036854775808, 9223372036854775807);
  { const x = J.str(o.get("target"), (d["target"] ?? "")); if (x !== "") r["target"] = x; }
  return r;
}
export function readEnvPair(v: unknown, d: EnvPair = {"name":"","value":""}): EnvPair {
  const o = J.fields(v, ["name", "value"]);
  if (o === undefined) return d;
  const r = {} as EnvPair;
  r["name"] = J.str(o.get("name"), d["name"]);
  r["value"] = J.str(o.get("value"), d["value"]);
  return r;
}
export function readEventsWantParams(v: unknown, d: EventsWantParams = {"events":[]}): EventsWantParams {
  const o = J.fields(v, ["events"]);
  if (o === undefined) return d;
  const r = {} as EventsWantParams;
  r["events"] = J.list(o.get("events"), d["events"], (x) => J.str(x, ""));
  return r;
}
export function readFileAtParams(v: unknown, d: FileAtParams = {"projectId":"","path":"","ref":""}): FileAtParams {
  const o = J.fields(v, ["projectId", "repo", "checkout", "path", "ref", "top"]);
  if (o === undefined) return d;
  const r = {} as FileAtParams;
  r["projectId"] = J.str(o.get("projectId"), d["projectId"]);
  { const x = J.str(o.get("repo"), (d["repo"] ?? "")); if (x !== "") r["repo"] = x; }
  { const x = J.str(o.get("checkout"), (d["checkout"] ?? "")); if (x !== "") r["checkout"] = x; }
  r["path"] = J.str(o.get("path"), d["path"]);
  r["ref"] = J.str(o.get("ref"), d["ref"]);
  { const x = J.bool(o.get("top"), (d["top"] ?? false)); if (x) r["top"] = x; }
  return r;
}
export function readFileAtResult(v: unknown, d: FileAtResult = {"commit":"","path":"","size":0}): FileAtResult {
  const o = J.fields(v, ["commit", "path", "missing", "stream", "size"]);
  if (o === undefined) return d;
  const r = {} as FileAtResult;
  r["commit"] = J.str(o.get("commit"), d["commit"]);
  r["path"] = J.str(o.get("path"), d["path"]);
  { const x = J.bool(o.get("missing"), (d["missing"] ?? false)); if (x) r["missing"] = x; }
  { const x = J.int(o.get("stream"), (d["stream"] ?? 0), 0, 4294967295); if (x !== 0) r["stream"] = x; }
  r["size"] = J.int(o.get("size"), d["size"], -9223372036854775808, 9223372036854775807);
  return r;
}
export function readFileStat(v: unknown, d: FileStat = {"path":"","added":0,"removed":0}): FileStat {
  const o = J.fields(v, ["path", "added", "removed", "binary"]);
  if (o === undefined) return d;
  const r = {} as FileStat;
  r["path"] = J.str(o.get("path"), d["path"]);
  r["added"] = J.int(o.get("added"), d["added"], -9223372036854775808, 9223372036854775807);
  r["removed"] = J.int(o.get("removed"), d["removed"], -9223372036854775808, 9223372036854775807);
  { const x = J.bool(o.get("binary"), (d["binary"] ?? false)); if (x) r["binary"] = x; }
  return r;
}
export function readFileWrite(v: unknown, d: FileWrite = {"path":"","at":""}): FileWrite {
  const o = J.fields(v, ["path", "at"]);
  if (o === undefined) return d;
  const r = {} as FileWrite;
  r["path"] = J.str(o.get("path"), d["path"]);
  r["at"] = J.str(o.get("at"), d["at"]);
  return r;
}
export function readFilesChanged(v: unknown, d: FilesChanged = {"projectId":"","paths":[]}): FilesChanged {
  const o = J.fields(v, ["projectId", "repo", "checkout", "paths"]);
  if (o === undefined) return d;
  const r = {} as FilesChanged;
  r["projectId"] = J.str(o.get("projectId"), d["projectId"]);
  { const x = J.str(o.get("repo"), (d["repo"] ?? "")); if (x !== "") r["repo"] = x; }
  { const x = J.str(o.get("checkout"), (d["checkout"] ?? "")); if (x !== "") r["checkout"] = x; }
  r["paths"] = J.list(o.get("paths"), d["paths"], (x) => J.str(x, ""));
  return r;
}
export function readFindParams(v: unknown, d: FindParams = {"projectId":"","query":""}): FindParams {
  const o = J.fields(v, ["projectId", "repo", "checkout", "query"]);
  if (o === undefined) return d;
  const r = {} as FindParams;
  r["projectId"] = J.str(o.get("projectId"), d["projectId"]);
  { const x = J.str(o.get("repo"), (d["repo"] ?? "")); if (x !== "") r["repo"] = x; }
  { const x = J.str(o.get("checkout"), (d["checkout"] ?? "")); if (x !== "") r["checkout"] = x; }
  r["query"] = J.str(o.get("query"), d["query"]);
  return r;
}
export function readFolderDiff(v: unknown, d: FolderDiff = {"entries":[]}): FolderDiff {
  const o = J.fields(v, ["entries", "skipped", "truncated"]);
  if (o === undefined) return d;
  const r = {} as FolderDiff;
  r["entries"] = J.list(o.get("entries"), d["entries"], (x) => readFolderEntry(x));
  { const x = J.int(o.get("skipped"), (d["skipped"] ?? 0), -9223372036854775808, 9223372036854775807); if (x !== 0) r["skipped"] = x; }
  { const x = J.bool(o.get("truncated"), (d["truncated"] ?? false)); if (x) r["truncated"] = x; }
  return r;
}
export function readFolderEntry(v: unknown, d: FolderEntry = {"path":"","state":""}): FolderEntry {
  const o = J.fields(v, ["path", "state"]);
  if (o === undefined) return d;
  const r = {} as FolderEntry;
  r["path"] = J.str(o.get("path"), d["path"]);
  r["state"] = J.str(o.get("state"), d["state"]);
  return r;
}
export function readFormatOnSaveParams(v: unknown, d: FormatOnSaveParams = {"projectId":"","on":false}): FormatOnSaveParams {
  const o = J.fields(v, ["projectId", "on"]);
  if (o === undefined) return d;
  const r = {} as FormatOnSaveParams;
  r["projectId"] = J.str(o.get("projectId"), d["projectId"]);
  r["on"] = J.bool(o.get("on"), d["on"]);
  return r;
}
export function readGitOutput(v: unknown, d: GitOutput = {"output":""}): GitOutput {
  const o = J.fields(v, ["output"]);
  if (o === undefined) return d;
  const r = {} as GitOutput;
  r["output"] = J.str(o.get("output"), d["output"]);
  return r;
}
export function readHelloParams(v: unknown, d: HelloParams = {"major":0,"minor":0,"clientVersion":""}): HelloParams {
  const o = J.fields(v, ["major", "minor", "clientVersion"]);
  if (o === undefined) return d;
  const r = {} as HelloParams;
  r["major"] = J.int(o.get("major"), d["major"], -9223372036854775808, 9223372036854775807);
  r["minor"] = J.int(o.get("minor"), d["minor"], -9223372036854775808, 9223372036854775807);
  r["clientVersion"] = J.str(o.get("clientVersion"), d["clientVersion"]);
  return r;
}
export function readHelloResult(v: unknown, d: HelloResult = {"major":0,"minor":0,"version":"","role":"","machine":""}): HelloResult {
  const o = J.fields(v, ["major", "minor", "version", "role", "machine"]);
  if (o === undefined) return d;
  const r = {} as HelloResult;
  r["major"] = J.int(o.get("major"), d["major"], -9223372036854775808, 9223372036854775807);
  r["minor"] = J.int(o.get("minor"), d["minor"], -9223372036854775808, 9223372036854775807);
  r["version"] = J.str(o.get("version"), d["version"]);
  r["role"] = J.str(o.get("role"), d["role"]);
  r["machine"] = J.str(o.get("machine"), d["machine"]);
  return r;
}
export function readHelper(v: unknown, d: Helper = {"sessionId":"","parentId":"","name":"","state":"","finished":false,"readByParent":false}): Helper {
  const o = J.fields(v, ["sessionId", "parentId", "name", "state", "finished", "readByParent", "worktrees"]);
  if (o === undefined) return d;
  const r = {} as Helper;
  r["sessionId"] = J.str(o.get("sessionId"), d["sessionId"]);
  r["parentId"] = J.str(o.get("parentId"), d["parentId"]);
  r["name"] = J.str(o.get("name"), d["name"]);
  r["state"] = J.str(o.get("state"), d["state"]);
  r["finished"] = J.bool(o.get("finished"), d["finished"]);
  r["readByParent"] = J.bool(o.get("readByParent"), d["readByParent"]);
  { const x = J.list(o.get("worktrees"), (d["worktrees"] ?? []), (x) => J.str(x, "")); if (x.length > 0) r["worktrees"] = x; }
  return r;
}
export function readHelperResult(v: unknown, d: HelperResult = {"sessionId":"","finalMessage":"","branch":"","commits":[],"files":[],"finishedAt":"","readByParent":false}): HelperResult {
  const o = J.fields(v, ["sessionId", "finalMessage", "branch", "commits", "files", "finishedAt", "readByParent"]);
  if (o === undefined) return d;
  const r = {} as HelperResult;
  r["sessionId"] = J.str(o.get("sessionId"), d["sessionId"]);
  r["finalMessage"] = J.str(o.get("finalMessage"), d["finalMessage"]);
  r["branch"] = J.str(o.get("branch"), d["branch"]);
  r["commits"] = J.list(o.get("commits"), d["commits"], (x) => J.str(x, ""));
  r["files"] = J.list(o.get("files"), d["files"], (x) => J.str(x, ""));
  r["finishedAt"] = J.str(o.get("finishedAt"), d["finishedAt"]);
  r["readByParent"] = J.bool(o.get("readByParent"), d["readByParent"]);
  return r;
}
export function readHistoryAuthor(v: unknown, d: HistoryAuthor = {"kind":""}): HistoryAuthor {
  const o = J.fields(v, ["kind", "name"]);
  if (o === undefined) return d;
  const r = {} as HistoryAuthor;
  r["kind"] = J.str(o.get("kind"), d["kind"]);
  { const x = J.str(o.get("name"), (d["name"] ?? "")); if (x !== "") r["name"] = x; }
  return r;
}
export function readHistoryEntry(v: unknown, d: HistoryEntry = {"id":"","path":"","at":"","by":{"kind":""},"size":0}): HistoryEntry {
  const o = J.fields(v, ["id", "path", "at", "by", "size", "restored"]);
  if (o === undefined) return d;
  const r = {} as HistoryEntry;
  r["id"] = J.str(o.get("id"), d["id"]);
  r["path"] = J.str(o.get("path"), d["path"]);
  r["at"] = J.str(o.get("at"), d["at"]);
  r["by"] = readHistoryAuthor(o.get("by"), d["by"]);
  r["size"] = J.int(o.get("size"), d["size"], -9223372036854775808, 9223372036854775807);
  { const x = J.bool(o.get("restored"), (d["restored"] ?? false)); if (x) r["restored"] = x; }
  return r;
}
export function readHistoryFile(v: unknown, d: HistoryFile = {"latest":{"id":"","path":"","at":"","by":{"kind":""},"size":0},"count":0,"exists":false}): HistoryFile {
  const o = J.fields(v, ["latest", "count", "exists"]);
  if (o === undefined) return d;
  const r = {} as HistoryFile;
  r["latest"] = readHistoryEntry(o.get("latest"), d["latest"]);
  r["count"] = J.int(o.get("count"), d["count"], -9223372036854775808, 9223372036854775807);
  r["exists"] = J.bool(o.get("exists"), d["exists"]);
  return r;
}
export function readHistoryFolder(v: unknown, d: HistoryFolder = {"files":[]}): HistoryFolder {
  const o = J.fields(v, ["files"]);
  if (o === undefined) return d;
  const r = {} as HistoryFolder;
  r["files"] = J.list(o.get("files"), d["files"], (x) => readHistoryFile(x));
  return r;
}
export function readHistoryList(v: unknown, d: HistoryList = {"entries":[]}): HistoryList {
  const o = J.fields(v, ["entries"]);
  if (o === undefined) return d;
  const r = {} as HistoryList;
  r["entries"] = J.list(o.get("entries"), d["entries"], (x) => readHistoryEntry(x));
  return r;
}
export function readHistoryParams(v: unknown, d: HistoryParams = {"projectId":"","path":"","id":""}): HistoryParams {
  const o = J.fields(v, ["projectId", "repo", "checkout", "path", "id", "while"]);
  if (o === undefined) return d;
  const r = {} as HistoryParams;
  r["projectId"] = J.str(o.get("projectId"), d["projectId"]);
  { const x = J.str(o.get("repo"), (d["repo"] ?? "")); if (x !== "") r["repo"] = x; }
  { const x = J.str(o.get("checkout"), (d["checkout"] ?? "")); if (x !== "") r["checkout"] = x; }
  r["path"] = J.str(o.get("path"), d["path"]);
  r["id"] = J.str(o.get("id"), d["id"]);
  { const x = J.str(o.get("while"), (d["while"] ?? "")); if (x !== "") r["while"] = x; }
  return r;
}
export function readHistorySettings(v: unknown, d: HistorySettings = {"keepDays":0,"maxMB":0}): HistorySettings {
  const o = J.fields(v, ["keepDays", "maxMB"]);
  if (o === undefined) return d;
  const r = {} as HistorySettings;
  r["keepDays"] = J.int(o.get("keepDays"), d["keepDays"], -9223372036854775808, 9223372036854775807);
  r["maxMB"] = J.int(o.get("maxMB"), d["maxMB"], -9223372036854775808, 9223372036854775807);
  return r;
}
export function readHunkParams(v: unknown, d: HunkParams = {"projectId":"","path":"","action":"","hunk":0,"version":""}): HunkParams {
  const o = J.fields(v, ["projectId", "repo", "checkout", "path", "action", "hunk", "version", "lines"]);
  if (o === undefined) return d;
  const r = {} as HunkParams;
  r["projectId"] = J.str(o.get("projectId"), d["projectId"]);
  { const x = J.str(o.get("repo"), (d["repo"] ?? "")); if (x !== "") r["repo"] = x; }
  { const x = J.str(o.get("checkout"), (d["checkout"] ?? "")); if (x !== "") r["checkout"] = x; }
  r["path"] = J.str(o.get("path"), d["path"]);
  r["action"] = J.str(o.get("action"), d["action"]);
  r["hunk"] = J.int(o.get("hunk"), d["hunk"], -9223372036854775808, 9223372036854775807);
  r["version"] = J.str(o.get("version"), d["version"]);
  { const x = J.list(o.get("lines"), (d["lines"] ?? []), (x) => readDiffLine(x)); if (x.length > 0) r["lines"] = x; }
  return r;
}
export function readIDParams(v: unknown, d: IDParams = {"id":""}): IDParams {
  const o = J.fields(v, ["id"]);
  if (o === undefined) return d;
  const r = {} as IDParams;
  r["id"] = J.str(o.get("id"), d["id"]);
  return r;
}
export function readIgnoredFiles(v: unknown, d: IgnoredFiles = {"count":0,"bytes":0,"paths":[]}): IgnoredFiles {
  const o = J.fields(v, ["count", "bytes", "paths", "more"]);
  if (o === undefined) return d;
  const r = {} as IgnoredFiles;
  r["count"] = J.int(o.get("count"), d["count"], -9223372036854775808, 9223372036854775807);
  r["bytes"] = J.int(o.get("bytes"), d["bytes"], -9223372036854775808, 9223372036854775807);
  r["paths"] = J.list(o.get("paths"), d["paths"], (x) => J.str(x, ""));
  { const x = J.bool(o.get("more"), (d["more"] ?? false)); if (x) r["more"] = x; }
  return r;
}
export function readIntegrateParams(v: unknown, d: IntegrateParams = {"projectId":"","branch":""}): IntegrateParams {
  const o = J.fields(v, ["projectId", "repo", "checkout", "branch", "rebase"]);
  if (o === undefined) return d;
  const r = {} as IntegrateParams;
  r["projectId"] = J.str(o.get("projectId"), d["projectId"]);
  { const x = J.str(o.get("repo"), (d["repo"] ?? "")); if (x !== "") r["repo"] = x; }
  { const x = J.str(o.get("checkout"), (d["checkout"] ?? "")); if (x !== "") r["checkout"] = x; }
  r["branch"] = J.str(o.get("branch"), d["branch"]);
  { const x = J.bool(o.get("rebase"), (d["rebase"] ?? false)); if (x) r["rebase"] = x; }
  return r;
}
export function readKey(v: unknown, d: Key = {"name":"","projectId":"","masked":""}): Key {
  const o = J.fields(v, ["name", "projectId", "masked"]);
  if (o === undefined) return d;
  const r = {} as Key;
  r["name"] = J.str(o.get("name"), d["name"]);
  r["projectId"] = J.str(o.get("projectId"), d["projectId"]);
  r["masked"] = J.str(o.get("masked"), d["masked"]);
  return r;
}
export function readKeyList(v: unknown, d: KeyList = {"keys":[]}): KeyList {
  const o = J.fields(v, ["keys"]);
  if (o === undefined) return d;
  const r = {} as KeyList;
  r["keys"] = J.list(o.get("keys"), d["keys"], (x) => readKey(x));
  return r;
}
export function readKeyParams(v: unknown, d: KeyParams = {"name":"","projectId":""}): KeyParams {
  const o = J.fields(v, ["name", "projectId"]);
  if (o === undefined) return d;
  const r = {} as KeyParams;
  r["name"] = J.str(o.get("name"), d["name"]);
  r["projectId"] = J.str(o.get("projectId"), d["projectId"]);
  return r;
}
export function readKeySetParams(v: unknown, d: KeySetParams = {"name":"","projectId":"","value":""}): KeySetParams {
  const o = J.fields(v, ["name", "projectId", "value"]);
  if (o === undefined) return d;
  const r = {} as KeySetParams;
  r["name"] = J.str(o.get("name"), d["name"]);
  r["projectId"] = J.str(o.get("projectId"), d["projectId"]);
  r["value"] = J.str(o.get("value"), d["value"]);
  return r;
}
export function readLSPAction(v: unknown, d: LSPAction = {"title":"","files":[]}): LSPAction {
  const o = J.fields(v, ["title", "kind", "files"]);
  if (o === undefined) return d;
  const r = {} as LSPAction;
  r["title"] = J.str(o.get("title"), d["title"]);
  { const x = J.str(o.get("kind"), (d["kind"] ?? "")); if (x !== "") r["kind"] = x; }
  r["files"] = J.list(o.get("files"), d["files"], (x) => readLSPFileEdit(x));
  return r;
}
export function readLSPActions(v: unknown, d: LSPActions = {"actions":[]}): LSPActions {
  const o = J.fields(v, ["actions"]);
  if (o === undefined) return d;
  const r = {} as LSPActions;
  r["actions"] = J.list(o.get("actions"), d["actions"], (x) => readLSPAction(x));
  return r;
}
export function readLSPCompletion(v: unknown, d: LSPCompletion = {"items":[],"incomplete":false}): LSPCompletion {
  const o = J.fields(v, ["items", "incomplete", "list"]);
  if (o === undefined) return d;
  const r = {} as LSPCompletion;
  r["items"] = J.list(o.get("items"), d["items"], (x) => readLSPCompletionItem(x));
  r["incomplete"] = J.bool(o.get("incomplete"), d["incomplete"]);
  { const x = J.int(o.get("list"), (d["list"] ?? 0), -9223372036854775808, 9223372036854775807); if (x !== 0) r["list"] = x; }
  return r;
}
export function readLSPCompletionDoc(v: unknown, d: LSPCompletionDoc = {}): LSPCompletionDoc {
  const o = J.fields(v, ["doc", "detail"]);
  if (o === undefined) return d;
  const r = {} as LSPCompletionDoc;
  { const x = J.str(o.get("doc"), (d["doc"] ?? "")); if (x !== "") r["doc"] = x; }
  { const x = J.str(o.get("detail"), (d["detail"] ?? "")); if (x !== "") r["detail"] = x; }
  return r;
}
export function readLSPCompletionDocParams(v: unknown, d: LSPCompletionDocParams = {"projectId":"","path":"","list":0,"item":0}): LSPCompletionDocParams {
  const o = J.fields(v, ["projectId", "repo", "checkout", "path", "list", "item"]);
  if (o === undefined) return d;
  const r = {} as LSPCompletionDocParams;
  r["projectId"] = J.str(o.get("projectId"), d["projectId"]);
  { const x = J.str(o.get("repo"), (d["repo"] ?? "")); if (x !== "") r["repo"] = x; }
  { const x = J.str(o.get("checkout"), (d["checkout"] ?? "")); if (x !== "") r["checkout"] = x; }
  r["path"] = J.str(o.get("path"), d["path"]);
  r["list"] = J.int(o.get("list"), d["list"], -9223372036854775808, 9223372036854775807);
  r["item"] = J.int(o.get("item"), d["item"], -9223372036854775808, 9223372036854775807);
  return r;
}
export function readLSPCompletionItem(v: unknown, d: LSPCompletionItem = {"label":"","text":""}): LSPCompletionItem {
  const o = J.fields(v, ["label", "detail", "doc", "text", "edit", "resolve"]);
  if (o === undefined) return d;
  const r = {} as LSPCompletionItem;
  r["label"] = J.str(o.get("label"), d["label"]);
  { const x = J.str(o.get("detail"), (d["detail"] ?? "")); if (x !== "") r["detail"] = x; }
  { const x = J.str(o.get("doc"), (d["doc"] ?? "")); if (x !== "") r["doc"] = x; }
  r["text"] = J.str(o.get("text"), d["text"]);
  { const x = J.opt(o.get("edit"), (d["edit"] ?? null), (x) => readLSPTextEdit(x)); if (x !== null) r["edit"] = x; }
  { const x = J.int(o.get("resolve"), (d["resolve"] ?? 0), -9223372036854775808, 9223372036854775807); if (x !== 0) r["resolve"] = x; }
  return r;
}
export function readLSPDiagnostic(v: unknown, d: LSPDiagnostic = {"range":{"start":{"line":0,"character":0},"end":{"line":0,"character":0}},"severity":0,"message":""}): LSPDiagnostic {
  const o = J.fields(v, ["range", "severity", "message", "source"]);
  if (o === undefined) return d;
  const r = {} as LSPDiagnostic;
  r["range"] = readLSPRange(o.get("range"), d["range"]);
  r["severity"] = J.int(o.get("severity"), d["severity"], -9223372036854775808, 9223372036854775807);
  r["message"] = J.str(o.get("message"), d["message"]);
  { const x = J.str(o.get("source"), (d["source"] ?? "")); if (x !== "") r["source"] = x; }
  return r;
}
export function readLSPDocumentSymbol(v: unknown, d: LSPDocumentSymbol = {"name":"","kind":"","range":{"start":{"line":0,"character":0},"end":{"line":0,"character":0}},"selection":{"start":{"line":0,"character":0},"end":{"line":0,"character":0}}}): LSPDocumentSymbol {
  const o = J.fields(v, ["name", "kind", "detail", "range", "selection", "children"]);
  if (o === undefined) return d;
  const r = {} as LSPDocumentSymbol;
  r["name"] = J.str(o.get("name"), d["name"]);
  r["kind"] = J.str(o.get("kind"), d["kind"]);
  { const x = J.str(o.get("detail"), (d["detail"] ?? "")); if (x !== "") r["detail"] = x; }
  r["range"] = readLSPRange(o.get("range"), d["range"]);
  r["selection"] = readLSPRange(o.get("selection"), d["selection"]);
  { const x = J.list(o.get("children"), (d["children"] ?? []), (x) => readLSPDocumentSymbol(x)); if (x.length > 0) r["children"] = x; }
  return r;
}
export function readLSPDocumentSymbols(v: unknown, d: LSPDocumentSymbols = {"symbols":[],"truncated":false}): LSPDocumentSymbols {
  const o = J.fields(v, ["symbols", "truncated"]);
  if (o === undefined) return d;
  const r = {} as LSPDocumentSymbols;
  r["symbols"] = J.list(o.get("symbols"), d["symbols"], (x) => readLSPDocumentSymbol(x));
  r["truncated"] = J.bool(o.get("truncated"), d["truncated"]);
  return r;
}
export function readLSPEdits(v: unknown, d: LSPEdits = {"edits":[]}): LSPEdits {
  const o = J.fields(v, ["edits"]);
  if (o === undefined) return d;
  const r = {} as LSPEdits;
  r["edits"] = J.list(o.get("edits"), d["edits"], (x) => readLSPTextEdit(x));
  return r;
}
export function readLSPExternalFile(v: unknown, d: LSPExternalFile = {"text":""}): LSPExternalFile {
  const o = J.fields(v, ["text"]);
  if (o === undefined) return d;
  const r = {} as LSPExternalFile;
  r["text"] = J.str(o.get("text"), d["text"]);
  return r;
}
export function readLSPExternalParams(v: unknown, d: LSPExternalParams = {"path":""}): LSPExternalParams {
  const o = J.fields(v, ["path"]);
  if (o === undefined) return d;
  const r = {} as LSPExternalParams;
  r["path"] = J.str(o.get("path"), d["path"]);
  return r;
}
export function readLSPFileDiagnostics(v: unknown, d: LSPFileDiagnostics = {"projectId":"","language":"","path":"","diagnostics":[]}): LSPFileDiagnostics {
  const o = J.fields(v, ["projectId", "repo", "checkout", "language", "path", "diagnostics"]);
  if (o === undefined) return d;
  const r = {} as LSPFileDiagnostics;
  r["projectId"] = J.str(o.get("projectId"), d["projectId"]);
  { const x = J.str(o.get("repo"), (d["repo"] ?? "")); if (x !== "") r["repo"] = x; }
  { const x = J.str(o.get("checkout"), (d["checkout"] ?? "")); if (x !== "") r["checkout"] = x; }
  r["language"] = J.str(o.get("language"), d["language"]);
  r["path"] = J.str(o.get("path"), d["path"]);
  r["diagnostics"] = J.list(o.get("diagnostics"), d["diagnostics"], (x) => readLSPDiagnostic(x));
  return r;
}
export function readLSPFileEdit(v: unknown, d: LSPFileEdit = {"path":"","edits":[]}): LSPFileEdit {
  const o = J.fields(v, ["path", "edits"]);
  if (o === undefined) return d;
  const r = {} as LSPFileEdit;
  r["path"] = J.str(o.get("path"), d["path"]);
  r["edits"] = J.list(o.get("edits"), d["edits"], (x) => readLSPTextEdit(x));
  return r;
}
export function readLSPFold(v: unknown, d: LSPFold = {"startLine":0,"endLine":0}): LSPFold {
  const o = J.fields(v, ["startLine", "endLine"]);
  if (o === undefined) return d;
  const r = {} as LSPFold;
  r["startLine"] = J.int(o.get("startLine"), d["startLine"], -9223372036854775808, 9223372036854775807);
  r["endLine"] = J.int(o.get("endLine"), d["endLine"], -9223372036854775808, 9223372036854775807);
  return r;
}
export function readLSPFolds(v: unknown, d: LSPFolds = {"folds":[]}): LSPFolds {
  const o = J.fields(v, ["folds"]);
  if (o === undefined) return d;
  const r = {} as LSPFolds;
  r["folds"] = J.list(o.get("folds"), d["folds"], (x) => readLSPFold(x));
  return r;
}
export function readLSPFormatParams(v: unknown, d: LSPFormatParams = {"projectId":"","path":"","tabSize":0,"insertSpaces":false}): LSPFormatParams {
  const o = J.fields(v, ["projectId", "repo", "checkout", "path", "range", "tabSize", "insertSpaces"]);
  if (o === undefined) return d;
  const r = {} as LSPFormatParams;
  r["projectId"] = J.str(o.get("projectId"), d["projectId"]);
  { const x = J.str(o.get("repo"), (d["repo"] ?? "")); if (x !== "") r["repo"] = x; }
  { const x = J.str(o.get("checkout"), (d["checkout"] ?? "")); if (x !== "") r["checkout"] = x; }
  r["path"] = J.str(o.get("path"), d["path"]);
  { const x = J.opt(o.get("range"), (d["range"] ?? null), (x) => readLSPRange(x)); if (x !== null) r["range"] = x; }
  r["tabSize"] = J.int(o.get("tabSize"), d["tabSize"], -9223372036854775808, 9223372036854775807);
  r["insertSpaces"] = J.bool(o.get("insertSpaces"), d["insertSpaces"]);
  return r;
}
export function readLSPHierarchy(v: unknown, d: LSPHierarchy = {"items":[],"truncated":false}): LSPHierarchy {
  const o = J.fields(v, ["item", "items", "truncated"]);
  if (o === undefined) return d;
  const r = {} as LSPHierarchy;
  { const x = J.opt(o.get("item"), (d["item"] ?? null), (x) => readLSPHierarchyItem(x)); if (x !== null) r["item"] = x; }
  r["items"] = J.list(o.get("items"), d["items"], (x) => readLSPHierarchyItem(x));
  r["truncated"] = J.bool(o.get("truncated"), d["truncated"]);
  return r;
}
export function readLSPHierarchyItem(v: unknown, d: LSPHierarchyItem = {"name":"","location":{"path":"","external":false,"range":{"start":{"line":0,"character":0},"end":{"line":0,"character":0}},"preview":""}}): LSPHierarchyItem {
  const o = J.fields(v, ["name", "kind", "detail", "location"]);
  if (o === undefined) return d;
  const r = {} as LSPHierarchyItem;
  r["name"] = J.str(o.get("name"), d["name"]);
  { const x = J.str(o.get("kind"), (d["kind"] ?? "")); if (x !== "") r["kind"] = x; }
  { const x = J.str(o.get("detail"), (d["detail"] ?? "")); if (x !== "") r["detail"] = x; }
  r["location"] = readLSPLocation(o.get("location"), d["location"]);
  return r;
}
export function readLSPHierarchyParams(v: unknown, d: LSPHierarchyParams = {"projectId":"","path":"","line":0,"character":0,"kind":""}): LSPHierarchyParams {
  const o = J.fields(v, ["projectId", "repo", "checkout", "path", "line", "character", "kind"]);
  if (o === undefined) return d;
  const r = {} as LSPHierarchyParams;
  r["projectId"] = J.str(o.get("projectId"), d["projectId"]);
  { const x = J.str(o.get("repo"), (d["repo"] ?? "")); if (x !== "") r["repo"] = x; }
  { const x = J.str(o.get("checkout"), (d["checkout"] ?? "")); if (x !== "") r["checkout"] = x; }
  r["path"] = J.str(o.get("path"), d["path"]);
  r["line"] = J.int(o.get("line"), d["line"], -9223372036854775808, 9223372036854775807);
  r["character"] = J.int(o.get("character"), d["character"], -9223372036854775808, 9223372036854775807);
  r["kind"] = J.str(o.get("kind"), d["kind"]);
  return r;
}
export function readLSPHover(v: unknown, d: LSPHover = {"text":""}): LSPHover {
  const o = J.fields(v, ["text", "range"]);
  if (o === undefined) return d;
  const r = {} as LSPHover;
  r["text"] = J.str(o.get("text"), d["text"]);
  { const x = J.opt(o.get("range"), (d["range"] ?? null), (x) => readLSPRange(x)); if (x !== null) r["range"] = x; }
  return r;
}
export function readLSPInlayHint(v: unknown, d: LSPInlayHint = {"position":{"line":0,"character":0},"label":""}): LSPInlayHint {
  const o = J.fields(v, ["position", "label", "kind", "padLeft", "padRight"]);
  if (o === undefined) return d;
  const r = {} as LSPInlayHint;
  r["position"] = readLSPPosition(o.get("position"), d["position"]);
  r["label"] = J.str(o.get("label"), d["label"]);
  { const x = J.str(o.get("kind"), (d["kind"] ?? "")); if (x !== "") r["kind"] = x; }
  { const x = J.bool(o.get("padLeft"), (d["padLeft"] ?? false)); if (x) r["padLeft"] = x; }
  { const x = J.bool(o.get("padRight"), (d["padRight"] ?? false)); if (x) r["padRight"] = x; }
  return r;
}
export function readLSPInlayHints(v: unknown, d: LSPInlayHints = {"hints":[]}): LSPInlayHints {
  const o = J.fields(v, ["hints"]);
  if (o === undefined) return d;
  const r = {} as LSPInlayHints;
  r["hints"] = J.list(o.get("hints"), d["hints"], (x) => readLSPInlayHint(x));
  return r;
}
export function readLSPLocation(v: unknown, d: LSPLocation = {"path":"","external":false,"range":{"start":{"line":0,"character":0},"end":{"line":0,"character":0}},"preview":""}): LSPLocation {
  const o = J.fields(v, ["path", "external", "range", "preview"]);
  if (o === undefined) return d;
  const r = {} as LSPLocation;
  r["path"] = J.str(o.get("path"), d["path"]);
  r["external"] = J.bool(o.get("external"), d["external"]);
  r["range"] = readLSPRange(o.get("range"), d["range"]);
  r["preview"] = J.str(o.get("preview"), d["preview"]);
  return r;
}
export function readLSPLocations(v: unknown, d: LSPLocations = {"locations":[],"truncated":false}): LSPLocations {
  const o = J.fields(v, ["locations", "truncated"]);
  if (o === undefined) return d;
  const r = {} as LSPLocations;
  r["locations"] = J.list(o.get("locations"), d["locations"], (x) => readLSPLocation(x));
  r["truncated"] = J.bool(o.get("truncated"), d["truncated"]);
  return r;
}
export function readLSPPosition(v: unknown, d: LSPPosition = {"line":0,"character":0}): LSPPosition {
  const o = J.fields(v, ["line", "character"]);
  if (o === undefined) return d;
  const r = {} as LSPPosition;
  r["line"] = J.int(o.get("line"), d["line"], -9223372036854775808, 9223372036854775807);
  r["character"] = J.int(o.get("character"), d["character"], -9223372036854775808, 9223372036854775807);
  return r;
}
export function readLSPPositionParams(v: unknown, d: LSPPositionParams = {"projectId":"","path":"","line":0,"character":0}): LSPPositionParams {
  const o = J.fields(v, ["projectId", "repo", "checkout", "path", "line", "character"]);
  if (o === undefined) return d;
  const r = {} as LSPPositionParams;
  r["projectId"] = J.str(o.get("projectId"), d["projectId"]);
  { const x = J.str(o.get("repo"), (d["repo"] ?? "")); if (x !== "") r["repo"] = x; }
  { const x = J.str(o.get("checkout"), (d["checkout"] ?? "")); if (x !== "") r["checkout"] = x; }
  r["path"] = J.str(o.get("path"), d["path"]);
  r["line"] = J.int(o.get("line"), d["line"], -9223372036854775808, 9223372036854775807);
  r["character"] = J.int(o.get("character"), d["character"], -9223372036854775808, 9223372036854775807);
  return r;
}
export function readLSPPrepareRename(v: unknown, d: LSPPrepareRename = {"range":{"start":{"line":0,"character":0},"end":{"line":0,"character":0}},"placeholder":""}): LSPPrepareRename {
  const o = J.fields(v, ["range", "placeholder"]);
  if (o === undefined) return d;
  const r = {} as LSPPrepareRename;
  r["range"] = readLSPRange(o.get("range"), d["range"]);
  r["placeholder"] = J.str(o.get("placeholder"), d["placeholder"]);
  return r;
}
export function readLSPRange(v: unknown, d: LSPRange = {"start":{"line":0,"character":0},"end":{"line":0,"character":0}}): LSPRange {
  const o = J.fields(v, ["start", "end"]);
  if (o === undefined) return d;
  const r = {} as LSPRange;
  r["start"] = readLSPPosition(o.get("start"), d["start"]);
  r["end"] = readLSPPosition(o.get("end"), d["end"]);
  return r;
}
export function readLSPRangeParams(v: unknown, d: LSPRangeParams = {"projectId":"","path":"","range":{"start":{"line":0,"character":0},"end":{"line":0,"character":0}}}): LSPRangeParams {
  const o = J.fields(v, ["projectId", "repo", "checkout", "path", "range"]);
  if (o === undefined) return d;
  const r = {} as LSPRangeParams;
  r["projectId"] = J.str(o.get("projectId"), d["projectId"]);
  { const x = J.str(o.get("repo"), (d["repo"] ?? "")); if (x !== "") r["repo"] = x; }
  { const x = J.str(o.get("checkout"), (d["checkout"] ?? "")); if (x !== "") r["checkout"] = x; }
  r["path"] = J.str(o.get("path"), d["path"]);
  r["range"] = readLSPRange(o.get("range"), d["range"]);
  return r;
}
export function readLSPRenameParams(v: unknown, d: LSPRenameParams = {"projectId":"","path":"","line":0,"character":0,"newName":""}): LSPRenameParams {
  const o = J.fields(v, ["projectId", "repo", "checkout", "path", "line", "character", "newName"]);
  if (o === undefined) return d;
  const r = {} as LSPRenameParams;
  r["projectId"] = J.str(o.get("projectId"), d["projectId"]);
  { const x = J.str(o.get("repo"), (d["repo"] ?? "")); if (x !== "") r["repo"] = x; }
  { const x = J.str(o.get("checkout"), (d["checkout"] ?? "")); if (x !== "") r["checkout"] = x; }
  r["path"] = J.str(o.get("path"), d["path"]);
  r["line"] = J.int(o.get("line"), d["line"], -9223372036854775808, 9223372036854775807);
  r["character"] = J.int(o.get("character"), d["character"], -9223372036854775808, 9223372036854775807);
  r["newName"] = J.str(o.get("newName"), d["newName"]);
  return r;
}
export function readLSPRestartParams(v: unknown, d: LSPRestartParams = {"projectId":"","language":""}): LSPRestartParams {
  const o = J.fields(v, ["projectId", "repo", "checkout", "language"]);
  if (o === undefined) return d;
  const r = {} as LSPRestartParams;
  r["projectId"] = J.str(o.get("projectId"), d["projectId"]);
  { const x = J.str(o.get("repo"), (d["repo"] ?? "")); if (x !== "") r["repo"] = x; }
  { const x = J.str(o.get("checkout"), (d["checkout"] ?? "")); if (x !== "") r["checkout"] = x; }
  r["language"] = J.str(o.get("language"), d["language"]);
  return r;
}
export function readLSPSelectionRanges(v: unknown, d: LSPSelectionRanges = {"ranges":[]}): LSPSelectionRanges {
  const o = J.fields(v, ["ranges"]);
  if (o === undefined) return d;
  const r = {} as LSPSelectionRanges;
  r["ranges"] = J.list(o.get("ranges"), d["ranges"], (x) => readLSPRange(x));
  return r;
}
export function readLSPServer(v: unknown, d: LSPServer = {"projectId":"","language":"","state":"","server":""}): LSPServer {
  const o = J.fields(v, ["projectId", "repo", "checkout", "language", "state", "server", "message"]);
  if (o === undefined) return d;
  const r = {} as LSPServer;
  r["projectId"] = J.str(o.get("projectId"), d["projectId"]);
  { const x = J.str(o.get("repo"), (d["repo"] ?? "")); if (x !== "") r["repo"] = x; }
  { const x = J.str(o.get("checkout"), (d["checkout"] ?? "")); if (x !== "") r["checkout"] = x; }
  r["language"] = J.str(o.get("language"), d["language"]);
  r["state"] = J.str(o.get("state"), d["state"]);
  r["server"] = J.str(o.get("server"), d["server"]);
  { const x = J.str(o.get("message"), (d["message"] ?? "")); if (x !== "") r["message"] = x; }
  return r;
}
export function readLSPSignature(v: unknown, d: LSPSignature = {"label":"","params":[]}): LSPSignature {
  const o = J.fields(v, ["label", "doc", "params"]);
  if (o === undefined) return d;
  const r = {} as LSPSignature;
  r["label"] = J.str(o.get("label"), d["label"]);
  { const x = J.str(o.get("doc"), (d["doc"] ?? "")); if (x !== "") r["doc"] = x; }
  r["params"] = J.list(o.get("params"), d["params"], (x) => readLSPSpan(x));
  return r;
}
export function readLSPSignatureHelp(v: unknown, d: LSPSignatureHelp = {"signatures":[],"active":0,"parameter":0}): LSPSignatureHelp {
  const o = J.fields(v, ["signatures", "active", "parameter"]);
  if (o === undefined) return d;
  const r = {} as LSPSignatureHelp;
  r["signatures"] = J.list(o.get("signatures"), d["signatures"], (x) => readLSPSignature(x));
  r["active"] = J.int(o.get("active"), d["active"], -9223372036854775808, 9223372036854775807);
  r["parameter"] = J.int(o.get("parameter"), d["parameter"], -9223372036854775808, 9223372036854775807);
  return r;
}
export function readLSPSpan(v: unknown, d: LSPSpan = {"start":0,"end":0}): LSPSpan {
  const o = J.fields(v, ["start", "end"]);
  if (o === undefined) return d;
  const r = {} as LSPSpan;
  r["start"] = J.int(o.get("start"), d["start"], -9223372036854775808, 9223372036854775807);
  r["end"] = J.int(o.get("end"), d["end"], -9223372036854775808, 9223372036854775807);
  return r;
}
export function readLSPStatusResult(v: unknown, d: LSPStatusResult = {"servers":[],"files":[]}): LSPStatusResult {
  const o = J.fields(v, ["servers", "files"]);
  if (o === undefined) return d;
  const r = {} as LSPStatusResult;
  r["servers"] = J.list(o.get("servers"), d["servers"], (x) => readLSPServer(x));
  r["files"] = J.list(o.get("files"), d["files"], (x) => readLSPFileDiagnostics(x));
  return r;
}
export function readLSPSymbol(v: unknown, d: LSPSymbol = {"name":"","kind":"","location":{"path":"","external":false,"range":{"start":{"line":0,"character":0},"end":{"line":0,"character":0}},"preview":""}}): LSPSymbol {
  const o = J.fields(v, ["name", "kind", "container", "location"]);
  if (o === undefined) return d;
  const r = {} as LSPSymbol;
  r["name"] = J.str(o.get("name"), d["name"]);
  r["kind"] = J.str(o.get("kind"), d["kind"]);
  { const x = J.str(o.get("container"), (d["container"] ?? "")); if (x !== "") r["container"] = x; }
  r["location"] = readLSPLocation(o.get("location"), d["location"]);
  return r;
}
export function readLSPSyncParams(v: unknown, d: LSPSyncParams = {"projectId":"","path":"","text":""}): LSPSyncParams {
  const o = J.fields(v, ["projectId", "repo", "checkout", "path", "text"]);
  if (o === undefined) return d;
  const r = {} as LSPSyncParams;
  r["projectId"] = J.str(o.get("projectId"), d["projectId"]);
  { const x = J.str(o.get("repo"), (d["repo"] ?? "")); if (x !== "") r["repo"] = x; }
  { const x = J.str(o.get("checkout"), (d["checkout"] ?? "")); if (x !== "") r["checkout"] = x; }
  r["path"] = J.str(o.get("path"), d["path"]);
  r["text"] = J.str(o.get("text"), d["text"]);
  return r;
}
export function readLSPSyncResult(v: unknown, d: LSPSyncResult = {"server":{"projectId":"","language":"","state":"","server":""}}): LSPSyncResult {
  const o = J.fields(v, ["server"]);
  if (o === undefined) return d;
  const r = {} as LSPSyncResult;
  r["server"] = readLSPServer(o.get("server"), d["server"]);
  return r;
}
export function readLSPTextEdit(v: unknown, d: LSPTextEdit = {"range":{"start":{"line":0,"character":0},"end":{"line":0,"character":0}},"newText":""}): LSPTextEdit {
  const o = J.fields(v, ["range", "newText"]);
  if (o === undefined) return d;
  const r = {} as LSPTextEdit;
  r["range"] = readLSPRange(o.get("range"), d["range"]);
  r["newText"] = J.str(o.get("newText"), d["newText"]);
  return r;
}
export function readLSPWorkspaceSymbols(v: unknown, d: LSPWorkspaceSymbols = {"symbols":[],"truncated":false}): LSPWorkspaceSymbols {
  const o = J.fields(v, ["symbols", "truncated"]);
  if (o === undefined) return d;
  const r = {} as LSPWorkspaceSymbols;
  r["symbols"] = J.list(o.get("symbols"), d["symbols"], (x) => readLSPSymbol(x));
  r["truncated"] = J.bool(o.get("truncated"), d["truncated"]);
  return r;
}
export function readLSPWorkspaceSymbolsParams(v: unknown, d: LSPWorkspaceSymbolsParams = {"projectId":"","query":""}): LSPWorkspaceSymbolsParams {
  const o = J.fields(v, ["projectId", "repo", "checkout", "query", "limit"]);
  if (o === undefined) return d;
  const r = {} as LSPWorkspaceSymbolsParams;
  r["projectId"] = J.str(o.get("projectId"), d["projectId"]);
  { const x = J.str(o.get("repo"), (d["repo"] ?? "")); if (x !== "") r["repo"] = x; }
  { const x = J.str(o.get("checkout"), (d["checkout"] ?? "")); if (x !== "") r["checkout"] = x; }
  r["query"] = J.str(o.get("query"), d["query"]);
  { const x = J.int(o.get("limit"), (d["limit"] ?? 0), -9223372036854775808, 9223372036854775807); if (x !== 0) r["limit"] = x; }
  return r;
}
export function readLastCommit(v: unknown, d: LastCommit = {"id":"","parents":[],"author":"","email":"","date":"","subject":"","message":"","pushed":[]}): LastCommit {
  const o = J.fields(v, ["id", "parents", "author", "email", "date", "subject", "session", "message", "pushed"]);
  if (o === undefined) return d;
  const r = {} as LastCommit;
  r["id"] = J.str(o.get("id"), d["id"]);
  r["parents"] = J.list(o.get("parents"), d["parents"], (x) => J.str(x, ""));
  r["author"] = J.str(o.get("author"), d["author"]);
  r["email"] = J.str(o.get("email"), d["email"]);
  r["date"] = J.str(o.get("date"), d["date"]);
  r["subject"] = J.str(o.get("subject"), d["subject"]);
  { const x = J.str(o.get("session"), (d["session"] ?? "")); if (x !== "") r["session"] = x; }
  r["message"] = J.str(o.get("message"), d["message"]);
  r["pushed"] = J.list(o.get("pushed"), d["pushed"], (x) => J.str(x, ""));
  return r;
}
export function readLimits(v: unknown, d: Limits = {"limited":false}): Limits {
  const o = J.fields(v, ["limited", "reason", "resetsAt"]);
  if (o === undefined) return d;
  const r = {} as Limits;
  r["limited"] = J.bool(o.get("limited"), d["limited"]);
  { const x = J.str(o.get("reason"), (d["reason"] ?? "")); if (x !== "") r["reason"] = x; }
  { const x = J.int(o.get("resetsAt"), (d["resetsAt"] ?? 0), -9223372036854775808, 9223372036854775807); if (x !== 0) r["resetsAt"] = x; }
  return r;
}
export function readLineChange(v: unknown, d: LineChange = {"id":"","parents":[],"author":"","email":"","date":"","subject":"","diff":""}): LineChange {
  const o = J.fields(v, ["id", "parents", "author", "email", "date", "subject", "session", "diff"]);
  if (o === undefined) return d;
  const r = {} as LineChange;
  r["id"] = J.str(o.get("id"), d["id"]);
  r["parents"] = J.list(o.get("parents"), d["parents"], (x) => J.str(x, ""));
  r["author"] = J.str(o.get("author"), d["author"]);
  r["email"] = J.str(o.get("email"), d["email"]);
  r["date"] = J.str(o.get("date"), d["date"]);
  r["subject"] = J.str(o.get("subject"), d["subject"]);
  { const x = J.str(o.get("session"), (d["session"] ?? "")); if (x !== "") r["session"] = x; }
  r["diff"] = J.str(o.get("diff"), d["diff"]);
  return r;
}
export function readLineLogParams(v: unknown, d: LineLogParams = {"projectId":"","path":"","start":0,"end":0}): LineLogParams {
  const o = J.fields(v, ["projectId", "repo", "checkout", "path", "start", "end"]);
  if (o === undefined) return d;
  const r = {} as LineLogParams;
  r["projectId"] = J.str(o.get("projectId"), d["projectId"]);
  { const x = J.str(o.get("repo"), (d["repo"] ?? "")); if (x !== "") r["repo"] = x; }
  { const x = J.str(o.get("checkout"), (d["checkout"] ?? "")); if (x !== "") r["checkout"] = x; }
  r["path"] = J.str(o.get("path"), d["path"]);
  r["start"] = J.int(o.get("start"), d["start"], -9223372036854775808, 9223372036854775807);
  r["end"] = J.int(o.get("end"), d["end"], -9223372036854775808, 9223372036854775807);
  return r;
}
export function readLineLogResult(v: unknown, d: LineLogResult = {"commits":[]}): LineLogResult {
  const o = J.fields(v, ["start", "end", "uncommitted", "renamedFrom", "commits", "truncated"]);
  if (o === undefined) return d;
  const r = {} as LineLogResult;
  { const x = J.int(o.get("start"), (d["start"] ?? 0), -9223372036854775808, 9223372036854775807); if (x !== 0) r["start"] = x; }
  { const x = J.int(o.get("end"), (d["end"] ?? 0), -9223372036854775808, 9223372036854775807); if (x !== 0) r["end"] = x; }
  { const x = J.int(o.get("uncommitted"), (d["uncommitted"] ?? 0), -9223372036854775808, 9223372036854775807); if (x !== 0) r["uncommitted"] = x; }
  { const x = J.str(o.get("renamedFrom"), (d["renamedFrom"] ?? "")); if (x !== "") r["renamedFrom"] = x; }
  r["commits"] = J.list(o.get("commits"), d["commits"], (x) => readLineChange(x));
  { const x = J.bool(o.get("truncated"), (d["truncated"] ?? false)); if (x) r["truncated"] = x; }
  return r;
}
export function readLineRange(v: unknown, d: LineRange = {"path":"","side":"","line":0,"endLine":0,"lines":[]}): LineRange {
  const o = J.fields(v, ["path", "side", "line", "endLine", "lines"]);
  if (o === undefined) return d;
  const r = {} as LineRange;
  r["path"] = J.str(o.get("path"), d["path"]);
  r["side"] = J.str(o.get("side"), d["side"]);
  r["line"] = J.int(o.get("line"), d["line"], -9223372036854775808, 9223372036854775807);
  r["endLine"] = J.int(o.get("endLine"), d["endLine"], -9223372036854775808, 9223372036854775807);
  r["lines"] = J.list(o.get("lines"), d["lines"], (x) => J.str(x, ""));
  return r;
}
export function readLiveTemplate(v: unknown, d: LiveTemplate = {"abbr":"","body":""}): LiveTemplate {
  const o = J.fields(v, ["abbr", "language", "description", "body"]);
  if (o === undefined) return d;
  const r = {} as LiveTemplate;
  r["abbr"] = J.str(o.get("abbr"), d["abbr"]);
  { const x = J.str(o.get("language"), (d["language"] ?? "")); if (x !== "") r["language"] = x; }
  { const x = J.str(o.get("description"), (d["description"] ?? "")); if (x !== "") r["description"] = x; }
  r["body"] = J.str(o.get("body"), d["body"]);
  return r;
}
export function readLiveTemplates(v: unknown, d: LiveTemplates = {"templates":[]}): LiveTemplates {
  const o = J.fields(v, ["templates", "unreadable"]);
  if (o === undefined) return d;
  const r = {} as LiveTemplates;
  r["templates"] = J.list(o.get("templates"), d["templates"], (x) => readLiveTemplate(x));
  { const x = J.str(o.get("unreadable"), (d["unreadable"] ?? "")); if (x !== "") r["unreadable"] = x; }
  return r;
}
export function readLocalBranch(v: unknown, d: LocalBranch = {"name":"","merged":false}): LocalBranch {
  const o = J.fields(v, ["name", "upstream", "merged", "worktree", "commit"]);
  if (o === undefined) return d;
  const r = {} as LocalBranch;
  r["name"] = J.str(o.get("name"), d["name"]);
  { const x = J.str(o.get("upstream"), (d["upstream"] ?? "")); if (x !== "") r["upstream"] = x; }
  r["merged"] = J.bool(o.get("merged"), d["merged"]);
  { const x = J.str(o.get("worktree"), (d["worktree"] ?? "")); if (x !== "") r["worktree"] = x; }
  { const x = J.str(o.get("commit"), (d["commit"] ?? "")); if (x !== "") r["commit"] = x; }
  return r;
}
export function readLogParams(v: unknown, d: LogParams = {"projectId":""}): LogParams {
  const o = J.fields(v, ["projectId", "repo", "checkout", "ref", "path", "limit", "cursor", "author", "text"]);
  if (o === undefined) return d;
  const r = {} as LogParams;
  r["projectId"] = J.str(o.get("projectId"), d["projectId"]);
  { const x = J.str(o.get("repo"), (d["repo"] ?? "")); if (x !== "") r["repo"] = x; }
  { const x = J.str(o.get("checkout"), (d["checkout"] ?? "")); if (x !== "") r["checkout"] = x; }
  { const x = J.str(o.get("ref"), (d["ref"] ?? "")); if (x !== "") r["ref"] = x; }
  { const x = J.str(o.get("path"), (d["path"] ?? "")); if (x !== "") r["path"] = x; }
  { const x = J.int(o.get("limit"), (d["limit"] ?? 0), -9223372036854775808, 9223372036854775807); if (x !== 0) r["limit"] = x; }
  { const x = J.str(o.get("cursor"), (d["cursor"] ?? "")); if (x !== "") r["cursor"] = x; }
  { const x = J.str(o.get("author"), (d["author"] ?? "")); if (x !== "") r["author"] = x; }
  { const x = J.str(o.get("text"), (d["text"] ?? "")); if (x !== "") r["text"] = x; }
  return r;
}
export function readLogResult(v: unknown, d: LogResult = {"commits":[]}): LogResult {
  const o = J.fields(v, ["commits", "next"]);
  if (o === undefined) return d;
  const r = {} as LogResult;
  r["commits"] = J.list(o.get("commits"), d["commits"], (x) => readCommitInfo(x));
  { const x = J.str(o.get("next"), (d["next"] ?? "")); if (x !== "") r["next"] = x; }
  return r;
}
export function readMarkSentParams(v: unknown, d: MarkSentParams = {"projectId":"","ids":[],"to":""}): MarkSentParams {
  const o = J.fields(v, ["projectId", "repo", "checkout", "ids", "to"]);
  if (o === undefined) return d;
  const r = {} as MarkSentParams;
  r["projectId"] = J.str(o.get("projectId"), d["projectId"]);
  { const x = J.str(o.get("repo"), (d["repo"] ?? "")); if (x !== "") r["repo"] = x; }
  { const x = J.str(o.get("checkout"), (d["checkout"] ?? "")); if (x !== "") r["checkout"] = x; }
  r["ids"] = J.list(o.get("ids"), d["ids"], (x) => J.str(x, ""));
  r["to"] = J.str(o.get("to"), d["to"]);
  return r;
}
export function readMergeHurt(v: unknown, d: MergeHurt = {"path":"","files":[]}): MergeHurt {
  const o = J.fields(v, ["path", "files"]);
  if (o === undefined) return d;
  const r = {} as MergeHurt;
  r["path"] = J.str(o.get("path"), d["path"]);
  r["files"] = J.list(o.get("files"), d["files"], (x) => J.str(x, ""));
  return r;
}
export function readMergeOrder(v: unknown, d: MergeOrder = {"path":"","clean":false}): MergeOrder {
  const o = J.fields(v, ["path", "clean", "breaks"]);
  if (o === undefined) return d;
  const r = {} as MergeOrder;
  r["path"] = J.str(o.get("path"), d["path"]);
  r["clean"] = J.bool(o.get("clean"), d["clean"]);
  { const x = J.list(o.get("breaks"), (d["breaks"] ?? []), (x) => readMergeHurt(x)); if (x.length > 0) r["breaks"] = x; }
  return r;
}
export function readMergeParams(v: unknown, d: MergeParams = {"projectId":"","commit":"","intoCommit":""}): MergeParams {
  const o = J.fields(v, ["projectId", "repo", "checkout", "commit", "intoCommit", "fastForward"]);
  if (o === undefined) return d;
  const r = {} as MergeParams;
  r["projectId"] = J.str(o.get("projectId"), d["projectId"]);
  { const x = J.str(o.get("repo"), (d["repo"] ?? "")); if (x !== "") r["repo"] = x; }
  { const x = J.str(o.get("checkout"), (d["checkout"] ?? "")); if (x !== "") r["checkout"] = x; }
  r["commit"] = J.str(o.get("commit"), d["commit"]);
  r["intoCommit"] = J.str(o.get("intoCommit"), d["intoCommit"]);
  { const x = J.bool(o.get("fastForward"), (d["fastForward"] ?? false)); if (x) r["fastForward"] = x; }
  return r;
}
export function readMergePreviewParams(v: unknown, d: MergePreviewParams = {"projectId":""}): MergePreviewParams {
  const o = J.fields(v, ["projectId", "repo", "checkout", "summary", "ignoreSpace"]);
  if (o === undefined) return d;
  const r = {} as MergePreviewParams;
  r["projectId"] = J.str(o.get("projectId"), d["projectId"]);
  { const x = J.str(o.get("repo"), (d["repo"] ?? "")); if (x !== "") r["repo"] = x; }
  { const x = J.str(o.get("checkout"), (d["checkout"] ?? "")); if (x !== "") r["checkout"] = x; }
  { const x = J.bool(o.get("summary"), (d["summary"] ?? false)); if (x) r["summary"] = x; }
  { const x = J.bool(o.get("ignoreSpace"), (d["ignoreSpace"] ?? false)); if (x) r["ignoreSpace"] = x; }
  return r;
}
export function readMergeResult(v: unknown, d: MergeResult = {}): MergeResult {
  const o = J.fields(v, ["commit", "conflicts"]);
  if (o === undefined) return d;
  const r = {} as MergeResult;
  { const x = J.str(o.get("commit"), (d["commit"] ?? "")); if (x !== "") r["commit"] = x; }
  { const x = J.list(o.get("conflicts"), (d["conflicts"] ?? []), (x) => readConflictFile(x)); if (x.length > 0) r["conflicts"] = x; }
  return r;
}
export function readMergeState(v: unknown, d: MergeState = {"branch":"","commit":"","subject":"","into":"","intoCommit":"","commits":0,"files":0,"added":0,"removed":0,"passed":0,"diff":"","diffFiles":[],"diffCut":false,"uncommitted":"","uncommittedFiles":[],"uncommittedCut":false}): MergeState {
  const o = J.fields(v, ["branch", "commit", "subject", "into", "intoCommit", "commits", "files", "added", "removed", "passed", "blocked", "diff", "diffFiles", "diffCut", "uncommitted", "uncommittedFiles", "uncommittedCut", "uncommittedHidden", "conflicts", "regions", "fastForward"]);
  if (o === undefined) return d;
  const r = {} as MergeState;
  r["branch"] = J.str(o.get("branch"), d["branch"]);
  r["commit"] = J.str(o.get("commit"), d["commit"]);
  r["subject"] = J.str(o.get("subject"), d["subject"]);
  r["into"] = J.str(o.get("into"), d["into"]);
  r["intoCommit"] = J.str(o.get("intoCommit"), d["intoCommit"]);
  r["commits"] = J.int(o.get("commits"), d["commits"], -9223372036854775808, 9223372036854775807);
  r["files"] = J.int(o.get("files"), d["files"], -9223372036854775808, 9223372036854775807);
  r["added"] = J.int(o.get("added"), d["added"], -9223372036854775808, 9223372036854775807);
  r["removed"] = J.int(o.get("removed"), d["removed"], -9223372036854775808, 9223372036854775807);
  r["passed"] = J.int(o.get("passed"), d["passed"], -9223372036854775808, 9223372036854775807);
  { const x = J.str(o.get("blocked"), (d["blocked"] ?? "")); if (x !== "") r["blocked"] = x; }
  r["diff"] = J.str(o.get("diff"), d["diff"]);
  r["diffFiles"] = J.list(o.get("diffFiles"), d["diffFiles"], (x) => readReviewFile(x));
  r["diffCut"] = J.bool(o.get("diffCut"), d["diffCut"]);
  r["uncommitted"] = J.str(o.get("uncommitted"), d["uncommitted"]);
  r["uncommittedFiles"] = J.list(o.get("uncommittedFiles"), d["uncommittedFiles"], (x) => readReviewFile(x));
  r["uncommittedCut"] = J.bool(o.get("uncommittedCut"), d["uncommittedCut"]);
  { const x = J.str(o.get("uncommittedHidden"), (d["uncommittedHidden"] ?? "")); if (x !== "") r["uncommittedHidden"] = x; }
  { const x = J.list(o.get("conflicts"), (d["conflicts"] ?? []), (x) => J.str(x, "")); if (x.length > 0) r["conflicts"] = x; }
  { const x = J.list(o.get("regions"), (d["regions"] ?? []), (x) => readConflictRegion(x)); if (x.length > 0) r["regions"] = x; }
  { const x = J.bool(o.get("fastForward"), (d["fastForward"] ?? false)); if (x) r["fastForward"] = x; }
  return r;
}
export function readModelParams(v: unknown, d: ModelParams = {"projectId":"","model":""}): ModelParams {
  const o = J.fields(v, ["projectId", "model"]);
  if (o === undefined) return d;
  const r = {} as ModelParams;
  r["projectId"] = J.str(o.get("projectId"), d["projectId"]);
  r["model"] = J.str(o.get("model"), d["model"]);
  return r;
}
export function readMoveParams(v: unknown, d: MoveParams = {"projectId":"","path":"","to":""}): MoveParams {
  const o = J.fields(v, ["projectId", "repo", "checkout", "path", "to"]);
  if (o === undefined) return d;
  const r = {} as MoveParams;
  r["projectId"] = J.str(o.get("projectId"), d["projectId"]);
  { const x = J.str(o.get("repo"), (d["repo"] ?? "")); if (x !== "") r["repo"] = x; }
  { const x = J.str(o.get("checkout"), (d["checkout"] ?? "")); if (x !== "") r["checkout"] = x; }
  r["path"] = J.str(o.get("path"), d["path"]);
  r["to"] = J.str(o.get("to"), d["to"]);
  return r;
}
export function readNamesResult(v: unknown, d: NamesResult = {"paths":[],"truncated":false}): NamesResult {
  const o = J.fields(v, ["paths", "truncated"]);
  if (o === undefined) return d;
  const r = {} as NamesResult;
  r["paths"] = J.list(o.get("paths"), d["paths"], (x) => J.str(x, ""));
  r["truncated"] = J.bool(o.get("truncated"), d["truncated"]);
  return r;
}
export function readNotice(v: unknown, d: Notice = {"kind":"","message":""}): Notice {
  const o = J.fields(v, ["kind", "message"]);
  if (o === undefined) return d;
  const r = {} as Notice;
  r["kind"] = J.str(o.get("kind"), d["kind"]);
  r["message"] = J.str(o.get("message"), d["message"]);
  return r;
}
export function readOperationProgress(v: unknown, d: OperationProgress = {"left":0}): OperationProgress {
  const o = J.fields(v, ["commit", "subject", "step", "total", "left"]);
  if (o === undefined) return d;
  const r = {} as OperationProgress;
  { const x = J.str(o.get("commit"), (d["commit"] ?? "")); if (x !== "") r["commit"] = x; }
  { const x = J.str(o.get("subject"), (d["subject"] ?? "")); if (x !== "") r["subject"] = x; }
  { const x = J.int(o.get("step"), (d["step"] ?? 0), -9223372036854775808, 9223372036854775807); if (x !== 0) r["step"] = x; }
  { const x = J.int(o.get("total"), (d["total"] ?? 0), -9223372036854775808, 9223372036854775807); if (x !== 0) r["total"] = x; }
  r["left"] = J.int(o.get("left"), d["left"], -9223372036854775808, 9223372036854775807);
  return r;
}
export function readOperationResult(v: unknown, d: OperationResult = {}): OperationResult {
  const o = J.fields(v, ["conflicts"]);
  if (o === undefined) return d;
  const r = {} as OperationResult;
  { const x = J.list(o.get("conflicts"), (d["conflicts"] ?? []), (x) => readConflictFile(x)); if (x.length > 0) r["conflicts"] = x; }
  return r;
}
export function readOverlap(v: unknown, d: Overlap = {"a":"","b":"","files":[]}): Overlap {
  const o = J.fields(v, ["a", "b", "files", "conflicts"]);
  if (o === undefined) return d;
  const r = {} as Overlap;
  r["a"] = J.str(o.get("a"), d["a"]);
  r["b"] = J.str(o.get("b"), d["b"]);
  r["files"] = J.list(o.get("files"), d["files"], (x) => J.str(x, ""));
  { const x = J.list(o.get("conflicts"), (d["conflicts"] ?? []), (x) => J.str(x, "")); if (x.length > 0) r["conflicts"] = x; }
  return r;
}
export function readPathParams(v: unknown, d: PathParams = {"projectId":"","path":""}): PathParams {
  const o = J.fields(v, ["projectId", "repo", "checkout", "path"]);
  if (o === undefined) return d;
  const r = {} as PathParams;
  r["projectId"] = J.str(o.get("projectId"), d["projectId"]);
  { const x = J.str(o.get("repo"), (d["repo"] ?? "")); if (x !== "") r["repo"] = x; }
  { const x = J.str(o.get("checkout"), (d["checkout"] ?? "")); if (x !== "") r["checkout"] = x; }
  r["path"] = J.str(o.get("path"), d["path"]);
  return r;
}
export function readPathsParams(v: unknown, d: PathsParams = {"projectId":"","paths":[]}): PathsParams {
  const o = J.fields(v, ["projectId", "repo", "checkout", "paths"]);
  if (o === undefined) return d;
  const r = {} as PathsParams;
  r["projectId"] = J.str(o.get("projectId"), d["projectId"]);
  { const x = J.str(o.get("repo"), (d["repo"] ?? "")); if (x !== "") r["repo"] = x; }
  { const x = J.str(o.get("checkout"), (d["checkout"] ?? "")); if (x !== "") r["checkout"] = x; }
  r["paths"] = J.list(o.get("paths"), d["paths"], (x) => J.str(x, ""));
  return r;
}
export function readPendingRequest(v: unknown, d: PendingRequest = {"id":"","sessionId":"","kind":"","toolName":"","toolInput":null,"openedAt":"","outcome":""}): PendingRequest {
  const o = J.fields(v, ["id", "sessionId", "kind", "toolName", "toolInput", "truncated", "openedAt", "outcome"]);
  if (o === undefined) return d;
  const r = {} as PendingRequest;
  r["id"] = J.str(o.get("id"), d["id"]);
  r["sessionId"] = J.str(o.get("sessionId"), d["sessionId"]);
  r["kind"] = J.str(o.get("kind"), d["kind"]);
  r["toolName"] = J.str(o.get("toolName"), d["toolName"]);
  r["toolInput"] = J.raw(o.get("toolInput"), d["toolInput"]);
  { const x = J.bool(o.get("truncated"), (d["truncated"] ?? false)); if (x) r["truncated"] = x; }
  r["openedAt"] = J.str(o.get("openedAt"), d["openedAt"]);
  r["outcome"] = J.str(o.get("outcome"), d["outcome"]);
  return r;
}
export function readProject(v: unknown, d: Project = {"id":"","name":"","root":"","openedAt":""}): Project {
  const o = J.fields(v, ["id", "name", "root", "openedAt", "model", "provider", "spawnUnasked", "pullMode", "formatOnSave", "rerunOnSave"]);
  if (o === undefined) return d;
  const r = {} as Project;
  r["id"] = J.str(o.get("id"), d["id"]);
  r["name"] = J.str(o.get("name"), d["name"]);
  r["root"] = J.str(o.get("root"), d["root"]);
  r["openedAt"] = J.str(o.get("openedAt"), d["openedAt"]);
  { const x = J.str(o.get("model"), (d["model"] ?? "")); if (x !== "") r["model"] = x; }
  { const x = J.str(o.get("provider"), (d["provider"] ?? "")); if (x !== "") r["provider"] = x; }
  { const x = J.bool(o.get("spawnUnasked"), (d["spawnUnasked"] ?? false)); if (x) r["spawnUnasked"] = x; }
  { const x = J.str(o.get("pullMode"), (d["pullMode"] ?? "")); if (x !== "") r["pullMode"] = x; }
  { const x = J.bool(o.get("formatOnSave"), (d["formatOnSave"] ?? false)); if (x) r["formatOnSave"] = x; }
  { const x = J.bool(o.get("rerunOnSave"), (d["rerunOnSave"] ?? false)); if (x) r["rerunOnSave"] = x; }
  return r;
}
export function readProjectList(v: unknown, d: ProjectList = {"projects":[]}): ProjectList {
  const o = J.fields(v, ["projects"]);
  if (o === undefined) return d;
  const r = {} as ProjectList;
  r["projects"] = J.list(o.get("projects"), d["projects"], (x) => readProject(x));
  return r;
}
export function readProjectOpenParams(v: unknown, d: ProjectOpenParams = {"path":""}): ProjectOpenParams {
  const o = J.fields(v, ["path"]);
  if (o === undefined) return d;
  const r = {} as ProjectOpenParams;
  r["path"] = J.str(o.get("path"), d["path"]);
  return r;
}
export function readProjectParams(v: unknown, d: ProjectParams = {"projectId":""}): ProjectParams {
  const o = J.fields(v, ["projectId"]);
  if (o === undefined) return d;
  const r = {} as ProjectParams;
  r["projectId"] = J.str(o.get("projectId"), d["projectId"]);
  return r;
}
export function readProvider(v: unknown, d: Provider = {"id":"","name":"","kind":""}): Provider {
  const o = J.fields(v, ["id", "name", "kind", "baseUrl", "model", "modelsUrl", "env", "hasToken", "contextLength", "kvCacheType", "parallel", "idleTimeout", "port"]);
  if (o === undefined) return d;
  const r = {} as Provider;
  r["id"] = J.str(o.get("id"), d["id"]);
  r["name"] = J.str(o.get("name"), d["name"]);
  r["kind"] = J.str(o.get("kind"), d["kind"]);
  { const x = J.str(o.get("baseUrl"), (d["baseUrl"] ?? "")); if (x !== "") r["baseUrl"] = x; }
  { const x = J.str(o.get("model"), (d["model"] ?? "")); if (x !== "") r["model"] = x; }
  { const x = J.str(o.get("modelsUrl"), (d["modelsUrl"] ?? "")); if (x !== "") r["modelsUrl"] = x; }
  { const x = J.list(o.get("env"), (d["env"] ?? []), (x) => readEnvPair(x)); if (x.length > 0) r["env"] = x; }
  { const x = J.bool(o.get("hasToken"), (d["hasToken"] ?? false)); if (x) r["hasToken"] = x; }
  { const x = J.int(o.get("contextLength"), (d["contextLength"] ?? 0), -9223372036854775808, 9223372036854775807); if (x !== 0) r["contextLength"] = x; }
  { const x = J.str(o.get("kvCacheType"), (d["kvCacheType"] ?? "")); if (x !== "") r["kvCacheType"] = x; }
  { const x = J.int(o.get("parallel"), (d["parallel"] ?? 0), -9223372036854775808, 9223372036854775807); if (x !== 0) r["parallel"] = x; }
  { const x = J.str(o.get("idleTimeout"), (d["idleTimeout"] ?? "")); if (x !== "") r["idleTimeout"] = x; }
  { const x = J.int(o.get("port"), (d["port"] ?? 0), -9223372036854775808, 9223372036854775807); if (x !== 0) r["port"] = x; }
  return r;
}
export function readProviderList(v: unknown, d: ProviderList = {"providers":[],"presets":[]}): ProviderList {
  const o = J.fields(v, ["providers", "presets"]);
  if (o === undefined) return d;
  const r = {} as ProviderList;
  r["providers"] = J.list(o.get("providers"), d["providers"], (x) => readProvider(x));
  r["presets"] = J.list(o.get("presets"), d["presets"], (x) => readProviderPreset(x));
  return r;
}
export function readProviderModels(v: unknown, d: ProviderModels = {"models":[]}): ProviderModels {
  const o = J.fields(v, ["models"]);
  if (o === undefined) return d;
  const r = {} as ProviderModels;
  r["models"] = J.list(o.get("models"), d["models"], (x) => J.str(x, ""));
  return r;
}
export function readProviderParams(v: unknown, d: ProviderParams = {"projectId":"","provider":""}): ProviderParams {
  const o = J.fields(v, ["projectId", "provider"]);
  if (o === undefined) return d;
  const r = {} as ProviderParams;
  r["projectId"] = J.str(o.get("projectId"), d["projectId"]);
  r["provider"] = J.str(o.get("provider"), d["provider"]);
  return r;
}
export function readProviderPreset(v: unknown, d: ProviderPreset = {"id":"","name":"","provider":{"id":"","name":"","kind":""}}): ProviderPreset {
  const o = J.fields(v, ["id", "name", "provider"]);
  if (o === undefined) return d;
  const r = {} as ProviderPreset;
  r["id"] = J.str(o.get("id"), d["id"]);
  r["name"] = J.str(o.get("name"), d["name"]);
  r["provider"] = readProvider(o.get("provider"), d["provider"]);
  return r;
}
export function readProviderSetParams(v: unknown, d: ProviderSetParams = {"provider":{"id":"","name":"","kind":""}}): ProviderSetParams {
  const o = J.fields(v, ["provider", "token", "clearToken"]);
  if (o === undefined) return d;
  const r = {} as ProviderSetParams;
  r["provider"] = readProvider(o.get("provider"), d["provider"]);
  { const x = J.str(o.get("token"), (d["token"] ?? "")); if (x !== "") r["token"] = x; }
  { const x = J.bool(o.get("clearToken"), (d["clearToken"] ?? false)); if (x) r["clearToken"] = x; }
  return r;
}
export function readProviderStatus(v: unknown, d: ProviderStatus = {"id":""}): ProviderStatus {
  const o = J.fields(v, ["id", "state", "vram", "reason", "code", "warning", "completed", "total"]);
  if (o === undefined) return d;
  const r = {} as ProviderStatus;
  r["id"] = J.str(o.get("id"), d["id"]);
  { const x = J.str(o.get("state"), (d["state"] ?? "")); if (x !== "") r["state"] = x; }
  { const x = J.int(o.get("vram"), (d["vram"] ?? 0), -9223372036854775808, 9223372036854775807); if (x !== 0) r["vram"] = x; }
  { const x = J.str(o.get("reason"), (d["reason"] ?? "")); if (x !== "") r["reason"] = x; }
  { const x = J.str(o.get("code"), (d["code"] ?? "")); if (x !== "") r["code"] = x; }
  { const x = J.str(o.get("warning"), (d["warning"] ?? "")); if (x !== "") r["warning"] = x; }
  { const x = J.int(o.get("completed"), (d["completed"] ?? 0), -9223372036854775808, 9223372036854775807); if (x !== 0) r["completed"] = x; }
  { const x = J.int(o.get("total"), (d["total"] ?? 0), -9223372036854775808, 9223372036854775807); if (x !== 0) r["total"] = x; }
  return r;
}
export function readPruneResult(v: unknown, d: PruneResult = {"pruned":0}): PruneResult {
  const o = J.fields(v, ["pruned"]);
  if (o === undefined) return d;
  const r = {} as PruneResult;
  r["pruned"] = J.int(o.get("pruned"), d["pruned"], -9223372036854775808, 9223372036854775807);
  return r;
}
export function readPullModeParams(v: unknown, d: PullModeParams = {"projectId":""}): PullModeParams {
  const o = J.fields(v, ["projectId", "mode"]);
  if (o === undefined) return d;
  const r = {} as PullModeParams;
  r["projectId"] = J.str(o.get("projectId"), d["projectId"]);
  { const x = J.str(o.get("mode"), (d["mode"] ?? "")); if (x !== "") r["mode"] = x; }
  return r;
}
export function readPullParams(v: unknown, d: PullParams = {"projectId":""}): PullParams {
  const o = J.fields(v, ["projectId", "repo", "checkout", "mode"]);
  if (o === undefined) return d;
  const r = {} as PullParams;
  r["projectId"] = J.str(o.get("projectId"), d["projectId"]);
  { const x = J.str(o.get("repo"), (d["repo"] ?? "")); if (x !== "") r["repo"] = x; }
  { const x = J.str(o.get("checkout"), (d["checkout"] ?? "")); if (x !== "") r["checkout"] = x; }
  { const x = J.str(o.get("mode"), (d["mode"] ?? "")); if (x !== "") r["mode"] = x; }
  return r;
}
export function readPullResult(v: unknown, d: PullResult = {"output":""}): PullResult {
  const o = J.fields(v, ["output", "conflicts"]);
  if (o === undefined) return d;
  const r = {} as PullResult;
  r["output"] = J.str(o.get("output"), d["output"]);
  { const x = J.list(o.get("conflicts"), (d["conflicts"] ?? []), (x) => readConflictFile(x)); if (x.length > 0) r["conflicts"] = x; }
  return r;
}
export function readPushParams(v: unknown, d: PushParams = {"projectId":""}): PushParams {
  const o = J.fields(v, ["projectId", "repo", "checkout", "confirm", "lease", "noUpstream"]);
  if (o === undefined) return d;
  const r = {} as PushParams;
  r["projectId"] = J.str(o.get("projectId"), d["projectId"]);
  { const x = J.str(o.get("repo"), (d["repo"] ?? "")); if (x !== "") r["repo"] = x; }
  { const x = J.str(o.get("checkout"), (d["checkout"] ?? "")); if (x !== "") r["checkout"] = x; }
  { const x = J.str(o.get("confirm"), (d["confirm"] ?? "")); if (x !== "") r["confirm"] = x; }
  { const x = J.str(o.get("lease"), (d["lease"] ?? "")); if (x !== "") r["lease"] = x; }
  { const x = J.bool(o.get("noUpstream"), (d["noUpstream"] ?? false)); if (x) r["noUpstream"] = x; }
  return r;
}
export function readPushPlan(v: unknown, d: PushPlan = {"branch":"","remote":"","target":"","commits":[],"replaced":[]}): PushPlan {
  const o = J.fields(v, ["branch", "remote", "target", "newBranch", "commits", "more", "replaced", "moreReplaced", "lease"]);
  if (o === undefined) return d;
  const r = {} as PushPlan;
  r["branch"] = J.str(o.get("branch"), d["branch"]);
  r["remote"] = J.str(o.get("remote"), d["remote"]);
  r["target"] = J.str(o.get("target"), d["target"]);
  { const x = J.bool(o.get("newBranch"), (d["newBranch"] ?? false)); if (x) r["newBranch"] = x; }
  r["commits"] = J.list(o.get("commits"), d["commits"], (x) => readCommitInfo(x));
  { const x = J.bool(o.get("more"), (d["more"] ?? false)); if (x) r["more"] = x; }
  r["replaced"] = J.list(o.get("replaced"), d["replaced"], (x) => readCommitInfo(x));
  { const x = J.bool(o.get("moreReplaced"), (d["moreReplaced"] ?? false)); if (x) r["moreReplaced"] = x; }
  { const x = J.str(o.get("lease"), (d["lease"] ?? "")); if (x !== "") r["lease"] = x; }
  return r;
}
export function readReadParams(v: unknown, d: ReadParams = {"projectId":"","path":""}): ReadParams {
  const o = J.fields(v, ["projectId", "repo", "checkout", "path", "have"]);
  if (o === undefined) return d;
  const r = {} as ReadParams;
  r["projectId"] = J.str(o.get("projectId"), d["projectId"]);
  { const x = J.str(o.get("repo"), (d["repo"] ?? "")); if (x !== "") r["repo"] = x; }
  { const x = J.str(o.get("checkout"), (d["checkout"] ?? "")); if (x !== "") r["checkout"] = x; }
  r["path"] = J.str(o.get("path"), d["path"]);
  { const x = J.str(o.get("have"), (d["have"] ?? "")); if (x !== "") r["have"] = x; }
  return r;
}
export function readReadResult(v: unknown, d: ReadResult = {"stream":0,"version":"","size":0}): ReadResult {
  const o = J.fields(v, ["stream", "version", "size", "same"]);
  if (o === undefined) return d;
  const r = {} as ReadResult;
  r["stream"] = J.int(o.get("stream"), d["stream"], 0, 4294967295);
  r["version"] = J.str(o.get("version"), d["version"]);
  r["size"] = J.int(o.get("size"), d["size"], -9223372036854775808, 9223372036854775807);
  { const x = J.bool(o.get("same"), (d["same"] ?? false)); if (x) r["same"] = x; }
  return r;
}
export function readRebaseParams(v: unknown, d: RebaseParams = {"projectId":"","onto":"","steps":[],"expectedHead":""}): RebaseParams {
  const o = J.fields(v, ["projectId", "repo", "checkout", "onto", "steps", "expectedHead", "rewrite"]);
  if (o === undefined) return d;
  const r = {} as RebaseParams;
  r["projectId"] = J.str(o.get("projectId"), d["projectId"]);
  { const x = J.str(o.get("repo"), (d["repo"] ?? "")); if (x !== "") r["repo"] = x; }
  { const x = J.str(o.get("checkout"), (d["checkout"] ?? "")); if (x !== "") r["checkout"] = x; }
  r["onto"] = J.str(o.get("onto"), d["onto"]);
  r["steps"] = J.list(o.get("steps"), d["steps"], (x) => readRebaseStep(x));
  r["expectedHead"] = J.str(o.get("expectedHead"), d["expectedHead"]);
  { const x = J.bool(o.get("rewrite"), (d["rewrite"] ?? false)); if (x) r["rewrite"] = x; }
  return r;
}
export function readRebaseStep(v: unknown, d: RebaseStep = {"commit":"","action":""}): RebaseStep {
  const o = J.fields(v, ["commit", "action", "message"]);
  if (o === undefined) return d;
  const r = {} as RebaseStep;
  r["commit"] = J.str(o.get("commit"), d["commit"]);
  r["action"] = J.str(o.get("action"), d["action"]);
  { const x = J.str(o.get("message"), (d["message"] ?? "")); if (x !== "") r["message"] = x; }
  return r;
}
export function readRefList(v: unknown, d: RefList = {"current":"","local":[],"remote":[],"tags":[]}): RefList {
  const o = J.fields(v, ["current", "local", "remote", "tags", "moreTags"]);
  if (o === undefined) return d;
  const r = {} as RefList;
  r["current"] = J.str(o.get("current"), d["current"]);
  r["local"] = J.list(o.get("local"), d["local"], (x) => readLocalBranch(x));
  r["remote"] = J.list(o.get("remote"), d["remote"], (x) => J.str(x, ""));
  r["tags"] = J.list(o.get("tags"), d["tags"], (x) => readTag(x));
  { const x = J.bool(o.get("moreTags"), (d["moreTags"] ?? false)); if (x) r["moreTags"] = x; }
  return r;
}
export function readRefusedFile(v: unknown, d: RefusedFile = {"path":"","reason":""}): RefusedFile {
  const o = J.fields(v, ["path", "reason"]);
  if (o === undefined) return d;
  const r = {} as RefusedFile;
  r["path"] = J.str(o.get("path"), d["path"]);
  r["reason"] = J.str(o.get("reason"), d["reason"]);
  return r;
}
export function readRenameParams(v: unknown, d: RenameParams = {"id":"","name":""}): RenameParams {
  const o = J.fields(v, ["id", "name"]);
  if (o === undefined) return d;
  const r = {} as RenameParams;
  r["id"] = J.str(o.get("id"), d["id"]);
  r["name"] = J.str(o.get("name"), d["name"]);
  return r;
}
export function readReplaceFile(v: unknown, d: ReplaceFile = {"path":"","version":"","matches":[]}): ReplaceFile {
  const o = J.fields(v, ["path", "version", "matches"]);
  if (o === undefined) return d;
  const r = {} as ReplaceFile;
  r["path"] = J.str(o.get("path"), d["path"]);
  r["version"] = J.str(o.get("version"), d["version"]);
  r["matches"] = J.list(o.get("matches"), d["matches"], (x) => readReplaceMatch(x));
  return r;
}
export function readReplaceMatch(v: unknown, d: ReplaceMatch = {"line":0,"col":0,"before":"","text":"","after":"","with":""}): ReplaceMatch {
  const o = J.fields(v, ["line", "col", "before", "text", "after", "with"]);
  if (o === undefined) return d;
  const r = {} as ReplaceMatch;
  r["line"] = J.int(o.get("line"), d["line"], -9223372036854775808, 9223372036854775807);
  r["col"] = J.int(o.get("col"), d["col"], -9223372036854775808, 9223372036854775807);
  r["before"] = J.str(o.get("before"), d["before"]);
  r["text"] = J.str(o.get("text"), d["text"]);
  r["after"] = J.str(o.get("after"), d["after"]);
  r["with"] = J.str(o.get("with"), d["with"]);
  return r;
}
export function readReplaceParams(v: unknown, d: ReplaceParams = {"projectId":"","query":"","caseSensitive":false,"replacement":"","files":[]}): ReplaceParams {
  const o = J.fields(v, ["projectId", "repo", "checkout", "query", "caseSensitive", "regex", "wholeWord", "mask", "replacement", "files"]);
  if (o === undefined) return d;
  const r = {} as ReplaceParams;
  r["projectId"] = J.str(o.get("projectId"), d["projectId"]);
  { const x = J.str(o.get("repo"), (d["repo"] ?? "")); if (x !== "") r["repo"] = x; }
  { const x = J.str(o.get("checkout"), (d["checkout"] ?? "")); if (x !== "") r["checkout"] = x; }
  r["query"] = J.str(o.get("query"), d["query"]);
  r["caseSensitive"] = J.bool(o.get("caseSensitive"), d["caseSensitive"]);
  { const x = J.bool(o.get("regex"), (d["regex"] ?? false)); if (x) r["regex"] = x; }
  { const x = J.bool(o.get("wholeWord"), (d["wholeWord"] ?? false)); if (x) r["wholeWord"] = x; }
  { const x = J.str(o.get("mask"), (d["mask"] ?? "")); if (x !== "") r["mask"] = x; }
  r["replacement"] = J.str(o.get("replacement"), d["replacement"]);
  r["files"] = J.list(o.get("files"), d["files"], (x) => readReplacePick(x));
  return r;
}
export function readReplacePick(v: unknown, d: ReplacePick = {"path":"","version":"","matches":[]}): ReplacePick {
  const o = J.fields(v, ["path", "version", "matches"]);
  if (o === undefined) return d;
  const r = {} as ReplacePick;
  r["path"] = J.str(o.get("path"), d["path"]);
  r["version"] = J.str(o.get("version"), d["version"]);
  r["matches"] = J.list(o.get("matches"), d["matches"], (x) => J.int(x, 0, -9223372036854775808, 9223372036854775807));
  return r;
}
export function readReplacePreview(v: unknown, d: ReplacePreview = {"files":[],"truncated":false}): ReplacePreview {
  const o = J.fields(v, ["files", "truncated"]);
  if (o === undefined) return d;
  const r = {} as ReplacePreview;
  r["files"] = J.list(o.get("files"), d["files"], (x) => readReplaceFile(x));
  r["truncated"] = J.bool(o.get("truncated"), d["truncated"]);
  return r;
}
export function readReplacePreviewParams(v: unknown, d: ReplacePreviewParams = {"projectId":"","query":"","caseSensitive":false,"replacement":""}): ReplacePreviewParams {
  const o = J.fields(v, ["projectId", "repo", "checkout", "query", "caseSensitive", "regex", "wholeWord", "mask", "replacement"]);
  if (o === undefined) return d;
  const r = {} as ReplacePreviewParams;
  r["projectId"] = J.str(o.get("projectId"), d["projectId"]);
  { const x = J.str(o.get("repo"), (d["repo"] ?? "")); if (x !== "") r["repo"] = x; }
  { const x = J.str(o.get("checkout"), (d["checkout"] ?? "")); if (x !== "") r["checkout"] = x; }
  r["query"] = J.str(o.get("query"), d["query"]);
  r["caseSensitive"] = J.bool(o.get("caseSensitive"), d["caseSensitive"]);
  { const x = J.bool(o.get("regex"), (d["regex"] ?? false)); if (x) r["regex"] = x; }
  { const x = J.bool(o.get("wholeWord"), (d["wholeWord"] ?? false)); if (x) r["wholeWord"] = x; }
  { const x = J.str(o.get("mask"), (d["mask"] ?? "")); if (x !== "") r["mask"] = x; }
  r["replacement"] = J.str(o.get("replacement"), d["replacement"]);
  return r;
}
export function readReplaceResult(v: unknown, d: ReplaceResult = {"replaced":[],"refused":[]}): ReplaceResult {
  const o = J.fields(v, ["replaced", "refused"]);
  if (o === undefined) return d;
  const r = {} as ReplaceResult;
  r["replaced"] = J.list(o.get("replaced"), d["replaced"], (x) => readReplacedFile(x));
  r["refused"] = J.list(o.get("refused"), d["refused"], (x) => readRefusedFile(x));
  return r;
}
export function readReplacedFile(v: unknown, d: ReplacedFile = {"path":"","count":0}): ReplacedFile {
  const o = J.fields(v, ["path", "count", "before", "after"]);
  if (o === undefined) return d;
  const r = {} as ReplacedFile;
  r["path"] = J.str(o.get("path"), d["path"]);
  r["count"] = J.int(o.get("count"), d["count"], -9223372036854775808, 9223372036854775807);
  { const x = J.str(o.get("before"), (d["before"] ?? "")); if (x !== "") r["before"] = x; }
  { const x = J.str(o.get("after"), (d["after"] ?? "")); if (x !== "") r["after"] = x; }
  return r;
}
export function readRepo(v: unknown, d: Repo = {"path":"","branch":""}): Repo {
  const o = J.fields(v, ["path", "branch"]);
  if (o === undefined) return d;
  const r = {} as Repo;
  r["path"] = J.str(o.get("path"), d["path"]);
  r["branch"] = J.str(o.get("branch"), d["branch"]);
  return r;
}
export function readRepoList(v: unknown, d: RepoList = {"repos":[]}): RepoList {
  const o = J.fields(v, ["repos"]);
  if (o === undefined) return d;
  const r = {} as RepoList;
  r["repos"] = J.list(o.get("repos"), d["repos"], (x) => readRepo(x));
  return r;
}
export function readRepoParams(v: unknown, d: RepoParams = {"projectId":""}): RepoParams {
  const o = J.fields(v, ["projectId", "repo"]);
  if (o === undefined) return d;
  const r = {} as RepoParams;
  r["projectId"] = J.str(o.get("projectId"), d["projectId"]);
  { const x = J.str(o.get("repo"), (d["repo"] ?? "")); if (x !== "") r["repo"] = x; }
  return r;
}
export function readRequestAnswerParams(v: unknown, d: RequestAnswerParams = {"id":"","decision":""}): RequestAnswerParams {
  const o = J.fields(v, ["id", "decision", "reason", "choice", "typed", "answers"]);
  if (o === undefined) return d;
  const r = {} as RequestAnswerParams;
  r["id"] = J.str(o.get("id"), d["id"]);
  r["decision"] = J.str(o.get("decision"), d["decision"]);
  { const x = J.str(o.get("reason"), (d["reason"] ?? "")); if (x !== "") r["reason"] = x; }
  { const x = J.str(o.get("choice"), (d["choice"] ?? "")); if (x !== "") r["choice"] = x; }
  { const x = J.bool(o.get("typed"), (d["typed"] ?? false)); if (x) r["typed"] = x; }
  { const x = J.dict(o.get("answers"), (d["answers"] ?? {}), (x) => J.str(x, "")); if (Object.keys(x).length > 0) r["answers"] = x; }
  return r;
}
export function readRequestList(v: unknown, d: RequestList = {"requests":[]}): RequestList {
  const o = J.fields(v, ["requests"]);
  if (o === undefined) return d;
  const r = {} as RequestList;
  r["requests"] = J.list(o.get("requests"), d["requests"], (x) => readPendingRequest(x));
  return r;
}
export function readRerunOnSaveParams(v: unknown, d: RerunOnSaveParams = {"projectId":"","on":false}): RerunOnSaveParams {
  const o = J.fields(v, ["projectId", "on"]);
  if (o === undefined) return d;
  const r = {} as RerunOnSaveParams;
  r["projectId"] = J.str(o.get("projectId"), d["projectId"]);
  r["on"] = J.bool(o.get("on"), d["on"]);
  return r;
}
export function readResetParams(v: unknown, d: ResetParams = {"projectId":"","commit":"","mode":"","expectedHead":""}): ResetParams {
  const o = J.fields(v, ["projectId", "repo", "checkout", "commit", "mode", "expectedHead"]);
  if (o === undefined) return d;
  const r = {} as ResetParams;
  r["projectId"] = J.str(o.get("projectId"), d["projectId"]);
  { const x = J.str(o.get("repo"), (d["repo"] ?? "")); if (x !== "") r["repo"] = x; }
  { const x = J.str(o.get("checkout"), (d["checkout"] ?? "")); if (x !== "") r["checkout"] = x; }
  r["commit"] = J.str(o.get("commit"), d["commit"]);
  r["mode"] = J.str(o.get("mode"), d["mode"]);
  r["expectedHead"] = J.str(o.get("expectedHead"), d["expectedHead"]);
  return r;
}
export function readResetPreview(v: unknown, d: ResetPreview = {"branch":"","commits":0,"unique":0,"files":[],"filesTotal":0}): ResetPreview {
  const o = J.fields(v, ["branch", "commits", "unique", "files", "filesTotal"]);
  if (o === undefined) return d;
  const r = {} as ResetPreview;
  r["branch"] = J.str(o.get("branch"), d["branch"]);
  r["commits"] = J.int(o.get("commits"), d["commits"], -9223372036854775808, 9223372036854775807);
  r["unique"] = J.int(o.get("unique"), d["unique"], -9223372036854775808, 9223372036854775807);
  r["files"] = J.list(o.get("files"), d["files"], (x) => J.str(x, ""));
  r["filesTotal"] = J.int(o.get("filesTotal"), d["filesTotal"], -9223372036854775808, 9223372036854775807);
  return r;
}
export function readResetPreviewParams(v: unknown, d: ResetPreviewParams = {"projectId":"","commit":"","expectedHead":""}): ResetPreviewParams {
  const o = J.fields(v, ["projectId", "repo", "checkout", "commit", "expectedHead"]);
  if (o === undefined) return d;
  const r = {} as ResetPreviewParams;
  r["projectId"] = J.str(o.get("projectId"), d["projectId"]);
  { const x = J.str(o.get("repo"), (d["repo"] ?? "")); if (x !== "") r["repo"] = x; }
  { const x = J.str(o.get("checkout"), (d["checkout"] ?? "")); if (x !== "") r["checkout"] = x; }
  r["commit"] = J.str(o.get("commit"), d["commit"]);
  r["expectedHead"] = J.str(o.get("expectedHead"), d["expectedHead"]);
  return r;
}
export function readResolveCommentsParams(v: unknown, d: ResolveCommentsParams = {"projectId":"","ids":[],"resolved":false}): ResolveCommentsParams {
  const o = J.fields(v, ["projectId", "repo", "checkout", "ids", "resolved"]);
  if (o === undefined) return d;
  const r = {} as ResolveCommentsParams;
  r["projectId"] = J.str(o.get("projectId"), d["projectId"]);
  { const x = J.str(o.get("repo"), (d["repo"] ?? "")); if (x !== "") r["repo"] = x; }
  { const x = J.str(o.get("checkout"), (d["checkout"] ?? "")); if (x !== "") r["checkout"] = x; }
  r["ids"] = J.list(o.get("ids"), d["ids"], (x) => J.str(x, ""));
  r["resolved"] = J.bool(o.get("resolved"), d["resolved"]);
  return r;
}
export function readResolveParams(v: unknown, d: ResolveParams = {"projectId":"","path":""}): ResolveParams {
  const o = J.fields(v, ["projectId", "repo", "checkout", "path", "take"]);
  if (o === undefined) return d;
  const r = {} as ResolveParams;
  r["projectId"] = J.str(o.get("projectId"), d["projectId"]);
  { const x = J.str(o.get("repo"), (d["repo"] ?? "")); if (x !== "") r["repo"] = x; }
  { const x = J.str(o.get("checkout"), (d["checkout"] ?? "")); if (x !== "") r["checkout"] = x; }
  r["path"] = J.str(o.get("path"), d["path"]);
  { const x = J.str(o.get("take"), (d["take"] ?? "")); if (x !== "") r["take"] = x; }
  return r;
}
export function readResultList(v: unknown, d: ResultList = {"results":[]}): ResultList {
  const o = J.fields(v, ["results"]);
  if (o === undefined) return d;
  const r = {} as ResultList;
  r["results"] = J.list(o.get("results"), d["results"], (x) => readHelperResult(x));
  return r;
}
export function readReviewComment(v: unknown, d: ReviewComment = {"id":"","path":"","side":"","line":0,"endLine":0,"lines":[],"body":""}): ReviewComment {
  const o = J.fields(v, ["id", "path", "side", "line", "endLine", "lines", "body", "sentTo", "sentAt", "resolved"]);
  if (o === undefined) return d;
  const r = {} as ReviewComment;
  r["id"] = J.str(o.get("id"), d["id"]);
  r["path"] = J.str(o.get("path"), d["path"]);
  r["side"] = J.str(o.get("side"), d["side"]);
  r["line"] = J.int(o.get("line"), d["line"], -9223372036854775808, 9223372036854775807);
  r["endLine"] = J.int(o.get("endLine"), d["endLine"], -9223372036854775808, 9223372036854775807);
  r["lines"] = J.list(o.get("lines"), d["lines"], (x) => J.str(x, ""));
  r["body"] = J.str(o.get("body"), d["body"]);
  { const x = J.str(o.get("sentTo"), (d["sentTo"] ?? "")); if (x !== "") r["sentTo"] = x; }
  { const x = J.str(o.get("sentAt"), (d["sentAt"] ?? "")); if (x !== "") r["sentAt"] = x; }
  { const x = J.bool(o.get("resolved"), (d["resolved"] ?? false)); if (x) r["resolved"] = x; }
  return r;
}
export function readReviewCommentList(v: unknown, d: ReviewCommentList = {"comments":[]}): ReviewCommentList {
  const o = J.fields(v, ["comments"]);
  if (o === undefined) return d;
  const r = {} as ReviewCommentList;
  r["comments"] = J.list(o.get("comments"), d["comments"], (x) => readReviewComment(x));
  return r;
}
export function readReviewFile(v: unknown, d: ReviewFile = {"path":"","rel":"","added":0,"removed":0}): ReviewFile {
  const o = J.fields(v, ["path", "from", "rel", "added", "removed", "binary", "cut", "generated"]);
  if (o === undefined) return d;
  const r = {} as ReviewFile;
  r["path"] = J.str(o.get("path"), d["path"]);
  { const x = J.str(o.get("from"), (d["from"] ?? "")); if (x !== "") r["from"] = x; }
  r["rel"] = J.str(o.get("rel"), d["rel"]);
  r["added"] = J.int(o.get("added"), d["added"], -9223372036854775808, 9223372036854775807);
  r["removed"] = J.int(o.get("removed"), d["removed"], -9223372036854775808, 9223372036854775807);
  { const x = J.bool(o.get("binary"), (d["binary"] ?? false)); if (x) r["binary"] = x; }
  { const x = J.bool(o.get("cut"), (d["cut"] ?? false)); if (x) r["cut"] = x; }
  { const x = J.bool(o.get("generated"), (d["generated"] ?? false)); if (x) r["generated"] = x; }
  return r;
}
export function readRoleList(v: unknown, d: RoleList = {"roles":[]}): RoleList {
  const o = J.fields(v, ["roles"]);
  if (o === undefined) return d;
  const r = {} as RoleList;
  r["roles"] = J.list(o.get("roles"), d["roles"], (x) => readAgentRole(x));
  return r;
}
export function readSearchHit(v: unknown, d: SearchHit = {"path":"","line":0,"col":0,"text":""}): SearchHit {
  const o = J.fields(v, ["path", "line", "col", "text"]);
  if (o === undefined) return d;
  const r = {} as SearchHit;
  r["path"] = J.str(o.get("path"), d["path"]);
  r["line"] = J.int(o.get("line"), d["line"], -9223372036854775808, 9223372036854775807);
  r["col"] = J.int(o.get("col"), d["col"], -9223372036854775808, 9223372036854775807);
  r["text"] = J.str(o.get("text"), d["text"]);
  return r;
}
export function readSearchParams(v: unknown, d: SearchParams = {"projectId":"","query":"","caseSensitive":false}): SearchParams {
  const o = J.fields(v, ["projectId", "repo", "checkout", "query", "caseSensitive", "regex", "wholeWord", "mask"]);
  if (o === undefined) return d;
  const r = {} as SearchParams;
  r["projectId"] = J.str(o.get("projectId"), d["projectId"]);
  { const x = J.str(o.get("repo"), (d["repo"] ?? "")); if (x !== "") r["repo"] = x; }
  { const x = J.str(o.get("checkout"), (d["checkout"] ?? "")); if (x !== "") r["checkout"] = x; }
  r["query"] = J.str(o.get("query"), d["query"]);
  r["caseSensitive"] = J.bool(o.get("caseSensitive"), d["caseSensitive"]);
  { const x = J.bool(o.get("regex"), (d["regex"] ?? false)); if (x) r["regex"] = x; }
  { const x = J.bool(o.get("wholeWord"), (d["wholeWord"] ?? false)); if (x) r["wholeWord"] = x; }
  { const x = J.str(o.get("mask"), (d["mask"] ?? "")); if (x !== "") r["mask"] = x; }
  return r;
}
export function readSession(v: unknown, d: Session = {"id":"","conversationId":"","projectId":"","checkout":"","name":"","state":"","stateSince":"","background":0,"startedBy":"","launchId":""}): Session {
  const o = J.fields(v, ["id", "conversationId", "projectId", "checkout", "name", "roleId", "model", "provider", "permissionMode", "effort", "forkOf", "parentId", "state", "waitingFor", "exitCode", "stateSince", "tool", "background", "startedBy", "launchId", "pid", "termId", "filesTouched", "writes", "mode", "pinned", "queued", "worktrees", "notice", "resuming", "limit", "movedFrom", "stuckSince", "stuckLong"]);
  if (o === undefined) return d;
  const r = {} as Session;
  r["id"] = J.str(o.get("id"), d["id"]);
  r["conversationId"] = J.str(o.get("conversationId"), d["conversationId"]);
  r["projectId"] = J.str(o.get("projectId"), d["projectId"]);
  r["checkout"] = J.str(o.get("checkout"), d["checkout"]);
  r["name"] = J.str(o.get("name"), d["name"]);
  { const x = J.str(o.get("roleId"), (d["roleId"] ?? "")); if (x !== "") r["roleId"] = x; }
  { const x = J.str(o.get("model"), (d["model"] ?? "")); if (x !== "") r["model"] = x; }
  { const x = J.str(o.get("provider"), (d["provider"] ?? "")); if (x !== "") r["provider"] = x; }
  { const x = J.str(o.get("permissionMode"), (d["permissionMode"] ?? "")); if (x !== "") r["permissionMode"] = x; }
  { const x = J.str(o.get("effort"), (d["effort"] ?? "")); if (x !== "") r["effort"] = x; }
  { const x = J.str(o.get("forkOf"), (d["forkOf"] ?? "")); if (x !== "") r["forkOf"] = x; }
  { const x = J.str(o.get("parentId"), (d["parentId"] ?? "")); if (x !== "") r["parentId"] = x; }
  r["state"] = J.str(o.get("state"), d["state"]);
  { const x = J.str(o.get("waitingFor"), (d["waitingFor"] ?? "")); if (x !== "") r["waitingFor"] = x; }
  { const x = J.opt(o.get("exitCode"), (d["exitCode"] ?? null), (x) => J.int(x, 0, -9223372036854775808, 9223372036854775807)); if (x !== null) r["exitCode"] = x; }
  r["stateSince"] = J.str(o.get("stateSince"), d["stateSince"]);
  { const x = J.str(o.get("tool"), (d["tool"] ?? "")); if (x !== "") r["tool"] = x; }
  r["background"] = J.int(o.get("background"), d["background"], -9223372036854775808, 9223372036854775807);
  r["startedBy"] = J.str(o.get("startedBy"), d["startedBy"]);
  r["launchId"] = J.str(o.get("launchId"), d["launchId"]);
  { const x = J.int(o.get("pid"), (d["pid"] ?? 0), -9223372036854775808, 9223372036854775807); if (x !== 0) r["pid"] = x; }
  { const x = J.str(o.get("termId"), (d["termId"] ?? "")); if (x !== "") r["termId"] = x; }
  { const x = J.list(o.get("filesTouched"), (d["filesTouched"] ?? []), (x) => J.str(x, "")); if (x.length > 0) r["filesTouched"] = x; }
  { const x = J.list(o.get("writes"), (d["writes"] ?? []), (x) => readFileWrite(x)); if (x.length > 0) r["writes"] = x; }
  { const x = J.str(o.get("mode"), (d["mode"] ?? "")); if (x !== "") r["mode"] = x; }
  { const x = J.bool(o.get("pinned"), (d["pinned"] ?? false)); if (x) r["pinned"] = x; }
  { const x = J.str(o.get("queued"), (d["queued"] ?? "")); if (x !== "") r["queued"] = x; }
  { const x = J.list(o.get("worktrees"), (d["worktrees"] ?? []), (x) => J.str(x, "")); if (x.length > 0) r["worktrees"] = x; }
  { const x = J.str(o.get("notice"), (d["notice"] ?? "")); if (x !== "") r["notice"] = x; }
  { const x = J.bool(o.get("resuming"), (d["resuming"] ?? false)); if (x) r["resuming"] = x; }
  { const x = J.opt(o.get("limit"), (d["limit"] ?? null), (x) => readSessionLimit(x)); if (x !== null) r["limit"] = x; }
  { const x = J.str(o.get("movedFrom"), (d["movedFrom"] ?? "")); if (x !== "") r["movedFrom"] = x; }
  { const x = J.str(o.get("stuckSince"), (d["stuckSince"] ?? "")); if (x !== "") r["stuckSince"] = x; }
  { const x = J.bool(o.get("stuckLong"), (d["stuckLong"] ?? false)); if (x) r["stuckLong"] = x; }
  return r;
}
export function readSessionExited(v: unknown, d: SessionExited = {"id":"","exitCode":0}): SessionExited {
  const o = J.fields(v, ["id", "exitCode", "ended"]);
  if (o === undefined) return d;
  const r = {} as SessionExited;
  r["id"] = J.str(o.get("id"), d["id"]);
  r["exitCode"] = J.int(o.get("exitCode"), d["exitCode"], -9223372036854775808, 9223372036854775807);
  { const x = J.bool(o.get("ended"), (d["ended"] ?? false)); if (x) r["ended"] = x; }
  return r;
}
export function readSessionLimit(v: unknown, d: SessionLimit = {"reason":""}): SessionLimit {
  const o = J.fields(v, ["reason", "resetsAt"]);
  if (o === undefined) return d;
  const r = {} as SessionLimit;
  r["reason"] = J.str(o.get("reason"), d["reason"]);
  { const x = J.int(o.get("resetsAt"), (d["resetsAt"] ?? 0), -9223372036854775808, 9223372036854775807); if (x !== 0) r["resetsAt"] = x; }
  return r;
}
export function readSessionList(v: unknown, d: SessionList = {"sessions":[]}): SessionList {
  const o = J.fields(v, ["sessions"]);
  if (o === undefined) return d;
  const r = {} as SessionList;
  r["sessions"] = J.list(o.get("sessions"), d["sessions"], (x) => readSession(x));
  return r;
}
export function readSessionMoveParams(v: unknown, d: SessionMoveParams = {"id":"","provider":""}): SessionMoveParams {
  const o = J.fields(v, ["id", "provider", "startAnyway"]);
  if (o === undefined) return d;
  const r = {} as SessionMoveParams;
  r["id"] = J.str(o.get("id"), d["id"]);
  r["provider"] = J.str(o.get("provider"), d["provider"]);
  { const x = J.bool(o.get("startAnyway"), (d["startAnyway"] ?? false)); if (x) r["startAnyway"] = x; }
  return r;
}
export function readSessionPinParams(v: unknown, d: SessionPinParams = {"id":"","pinned":false}): SessionPinParams {
  const o = J.fields(v, ["id", "pinned"]);
  if (o === undefined) return d;
  const r = {} as SessionPinParams;
  r["id"] = J.str(o.get("id"), d["id"]);
  r["pinned"] = J.bool(o.get("pinned"), d["pinned"]);
  return r;
}
export function readSessionPreview(v: unknown, d: SessionPreview = {"command":""}): SessionPreview {
  const o = J.fields(v, ["command", "note"]);
  if (o === undefined) return d;
  const r = {} as SessionPreview;
  r["command"] = J.str(o.get("command"), d["command"]);
  { const x = J.str(o.get("note"), (d["note"] ?? "")); if (x !== "") r["note"] = x; }
  return r;
}
export function readSessionQueueParams(v: unknown, d: SessionQueueParams = {"id":"","text":""}): SessionQueueParams {
  const o = J.fields(v, ["id", "text", "was"]);
  if (o === undefined) return d;
  const r = {} as SessionQueueParams;
  r["id"] = J.str(o.get("id"), d["id"]);
  r["text"] = J.str(o.get("text"), d["text"]);
  { const x = J.opt(o.get("was"), (d["was"] ?? null), (x) => J.str(x, "")); if (x !== null) r["was"] = x; }
  return r;
}
export function readSessionResumeParams(v: unknown, d: SessionResumeParams = {"projectId":"","conversationId":""}): SessionResumeParams {
  const o = J.fields(v, ["projectId", "conversationId", "fork", "cols", "rows", "startAnyway"]);
  if (o === undefined) return d;
  const r = {} as SessionResumeParams;
  r["projectId"] = J.str(o.get("projectId"), d["projectId"]);
  r["conversationId"] = J.str(o.get("conversationId"), d["conversationId"]);
  { const x = J.bool(o.get("fork"), (d["fork"] ?? false)); if (x) r["fork"] = x; }
  { const x = J.int(o.get("cols"), (d["cols"] ?? 0), -9223372036854775808, 9223372036854775807); if (x !== 0) r["cols"] = x; }
  { const x = J.int(o.get("rows"), (d["rows"] ?? 0), -9223372036854775808, 9223372036854775807); if (x !== 0) r["rows"] = x; }
  { const x = J.bool(o.get("startAnyway"), (d["startAnyway"] ?? false)); if (x) r["startAnyway"] = x; }
  return r;
}
export function readSessionSearchParams(v: unknown, d: SessionSearchParams = {"projectId":"","query":""}): SessionSearchParams {
  const o = J.fields(v, ["projectId", "query"]);
  if (o === undefined) return d;
  const r = {} as SessionSearchParams;
  r["projectId"] = J.str(o.get("projectId"), d["projectId"]);
  r["query"] = J.str(o.get("query"), d["query"]);
  return r;
}
export function readSessionSearchResult(v: unknown, d: SessionSearchResult = {"matches":[]}): SessionSearchResult {
  const o = J.fields(v, ["matches", "more"]);
  if (o === undefined) return d;
  const r = {} as SessionSearchResult;
  r["matches"] = J.list(o.get("matches"), d["matches"], (x) => readConversationMatch(x));
  { const x = J.bool(o.get("more"), (d["more"] ?? false)); if (x) r["more"] = x; }
  return r;
}
export function readSessionStartParams(v: unknown, d: SessionStartParams = {"projectId":""}): SessionStartParams {
  const o = J.fields(v, ["projectId", "repo", "checkout", "name", "prompt", "model", "provider", "permissionMode", "effort", "newBranch", "repos", "roleId", "images", "cols", "rows", "startAnyway"]);
  if (o === undefined) return d;
  const r = {} as SessionStartParams;
  r["projectId"] = J.str(o.get("projectId"), d["projectId"]);
  { const x = J.str(o.get("repo"), (d["repo"] ?? "")); if (x !== "") r["repo"] = x; }
  { const x = J.str(o.get("checkout"), (d["checkout"] ?? "")); if (x !== "") r["checkout"] = x; }
  { const x = J.str(o.get("name"), (d["name"] ?? "")); if (x !== "") r["name"] = x; }
  { const x = J.str(o.get("prompt"), (d["prompt"] ?? "")); if (x !== "") r["prompt"] = x; }
  { const x = J.str(o.get("model"), (d["model"] ?? "")); if (x !== "") r["model"] = x; }
  { const x = J.str(o.get("provider"), (d["provider"] ?? "")); if (x !== "") r["provider"] = x; }
  { const x = J.str(o.get("permissionMode"), (d["permissionMode"] ?? "")); if (x !== "") r["permissionMode"] = x; }
  { const x = J.str(o.get("effort"), (d["effort"] ?? "")); if (x !== "") r["effort"] = x; }
  { const x = J.str(o.get("newBranch"), (d["newBranch"] ?? "")); if (x !== "") r["newBranch"] = x; }
  { const x = J.list(o.get("repos"), (d["repos"] ?? []), (x) => J.str(x, "")); if (x.length > 0) r["repos"] = x; }
  { const x = J.str(o.get("roleId"), (d["roleId"] ?? "")); if (x !== "") r["roleId"] = x; }
  { const x = J.list(o.get("images"), (d["images"] ?? []), (x) => J.str(x, "")); if (x.length > 0) r["images"] = x; }
  { const x = J.int(o.get("cols"), (d["cols"] ?? 0), -9223372036854775808, 9223372036854775807); if (x !== 0) r["cols"] = x; }
  { const x = J.int(o.get("rows"), (d["rows"] ?? 0), -9223372036854775808, 9223372036854775807); if (x !== 0) r["rows"] = x; }
  { const x = J.bool(o.get("startAnyway"), (d["startAnyway"] ?? false)); if (x) r["startAnyway"] = x; }
  return r;
}
export function readSessionStats(v: unknown, d: SessionStats = {"id":"","processes":0,"memory":0}): SessionStats {
  const o = J.fields(v, ["id", "processes", "memory", "cpuPercent"]);
  if (o === undefined) return d;
  const r = {} as SessionStats;
  r["id"] = J.str(o.get("id"), d["id"]);
  r["processes"] = J.int(o.get("processes"), d["processes"], -9223372036854775808, 9223372036854775807);
  r["memory"] = J.int(o.get("memory"), d["memory"], -9223372036854775808, 9223372036854775807);
  { const x = J.opt(o.get("cpuPercent"), (d["cpuPercent"] ?? null), (x) => J.int(x, 0, -9223372036854775808, 9223372036854775807)); if (x !== null) r["cpuPercent"] = x; }
  return r;
}
export function readSessionStatsList(v: unknown, d: SessionStatsList = {"stats":[]}): SessionStatsList {
  const o = J.fields(v, ["stats"]);
  if (o === undefined) return d;
  const r = {} as SessionStatsList;
  r["stats"] = J.list(o.get("stats"), d["stats"], (x) => readSessionStats(x));
  return r;
}
export function readSessionUsage(v: unknown, d: SessionUsage = {"id":""}): SessionUsage {
  const o = J.fields(v, ["id", "contextPercent", "costUsd", "model"]);
  if (o === undefined) return d;
  const r = {} as SessionUsage;
  r["id"] = J.str(o.get("id"), d["id"]);
  { const x = J.opt(o.get("contextPercent"), (d["contextPercent"] ?? null), (x) => J.int(x, 0, -9223372036854775808, 9223372036854775807)); if (x !== null) r["contextPercent"] = x; }
  { const x = J.num(o.get("costUsd"), (d["costUsd"] ?? 0)); if (x !== 0) r["costUsd"] = x; }
  { const x = J.str(o.get("model"), (d["model"] ?? "")); if (x !== "") r["model"] = x; }
  return r;
}
export function readSettings(v: unknown, d: Settings = {"accent":"","shortcuts":{},"macShortcuts":{},"terminal":{"fontSize":0,"scrollback":0,"cursor":"","cursorBlink":false},"editor":{"foldGutter":false,"inlayHints":false,"stickyLines":false},"updateCheck":false,"history":{"keepDays":0,"maxMB":0},"todo":[],"debug":{"jsDebug":""},"memoryAsk":false}): Settings {
  const o = J.fields(v, ["accent", "shortcuts", "macShortcuts", "terminal", "editor", "updateCheck", "history", "todo", "debug", "memoryAsk"]);
  if (o === undefined) return d;
  const r = {} as Settings;
  r["accent"] = J.str(o.get("accent"), d["accent"]);
  r["shortcuts"] = J.dict(o.get("shortcuts"), d["shortcuts"], (x) => J.str(x, ""));
  r["macShortcuts"] = J.dict(o.get("macShortcuts"), d["macShortcuts"], (x) => J.str(x, ""));
  r["terminal"] = readTerminalSettings(o.get("terminal"), d["terminal"]);
  r["editor"] = readEditorSettings(o.get("editor"), d["editor"]);
  r["updateCheck"] = J.bool(o.get("updateCheck"), d["updateCheck"]);
  r["history"] = readHistorySettings(o.get("history"), d["history"]);
  r["todo"] = J.list(o.get("todo"), d["todo"], (x) => J.str(x, ""));
  r["debug"] = readDebugSettings(o.get("debug"), d["debug"]);
  r["memoryAsk"] = J.bool(o.get("memoryAsk"), d["memoryAsk"]);
  return r;
}
export function readSettingsPatch(v: unknown, d: SettingsPatch = {}): SettingsPatch {
  const o = J.fields(v, ["accent", "shortcuts", "macShortcuts", "terminal", "editor", "updateCheck", "history", "todo", "debug", "memoryAsk"]);
  if (o === undefined) return d;
  const r = {} as SettingsPatch;
  { const x = J.opt(o.get("accent"), (d["accent"] ?? null), (x) => J.str(x, "")); if (x !== null) r["accent"] = x; }
  { const x = J.opt(o.get("shortcuts"), (d["shortcuts"] ?? null), (x) => J.dict(x, {}, (x) => J.str(x, ""))); if (x !== null) r["shortcuts"] = x; }
  { const x = J.opt(o.get("macShortcuts"), (d["macShortcuts"] ?? null), (x) => J.dict(x, {}, (x) => J.str(x, ""))); if (x !== null) r["macShortcuts"] = x; }
  { const x = J.opt(o.get("terminal"), (d["terminal"] ?? null), (x) => readTerminalSettings(x)); if (x !== null) r["terminal"] = x; }
  { const x = J.opt(o.get("editor"), (d["editor"] ?? null), (x) => readEditorSettings(x)); if (x !== null) r["editor"] = x; }
  { const x = J.opt(o.get("updateCheck"), (d["updateCheck"] ?? null), (x) => J.bool(x, false)); if (x !== null) r["updateCheck"] = x; }
  { const x = J.opt(o.get("history"), (d["history"] ?? null), (x) => readHistorySettings(x)); if (x !== null) r["history"] = x; }
  { const x = J.opt(o.get("todo"), (d["todo"] ?? null), (x) => J.list(x, [], (x) => J.str(x, ""))); if (x !== null) r["todo"] = x; }
  { const x = J.opt(o.get("debug"), (d["debug"] ?? null), (x) => readDebugSettings(x)); if (x !== null) r["debug"] = x; }
  { const x = J.opt(o.get("memoryAsk"), (d["memoryAsk"] ?? null), (x) => J.bool(x, false)); if (x !== null) r["memoryAsk"] = x; }
  return r;
}
export function readShelf(v: unknown, d: Shelf = {"id":"","name":"","date":"","files":[]}): Shelf {
  const o = J.fields(v, ["id", "name", "date", "files", "left"]);
  if (o === undefined) return d;
  const r = {} as Shelf;
  r["id"] = J.str(o.get("id"), d["id"]);
  r["name"] = J.str(o.get("name"), d["name"]);
  r["date"] = J.str(o.get("date"), d["date"]);
  r["files"] = J.list(o.get("files"), d["files"], (x) => J.str(x, ""));
  { const x = J.list(o.get("left"), (d["left"] ?? []), (x) => J.str(x, "")); if (x.length > 0) r["left"] = x; }
  return r;
}
export function readShelfHunk(v: unknown, d: ShelfHunk = {"path":"","hunk":0,"version":""}): ShelfHunk {
  const o = J.fields(v, ["path", "hunk", "version"]);
  if (o === undefined) return d;
  const r = {} as ShelfHunk;
  r["path"] = J.str(o.get("path"), d["path"]);
  r["hunk"] = J.int(o.get("hunk"), d["hunk"], -9223372036854775808, 9223372036854775807);
  r["version"] = J.str(o.get("version"), d["version"]);
  return r;
}
export function readShelfIDParams(v: unknown, d: ShelfIDParams = {"projectId":"","id":""}): ShelfIDParams {
  const o = J.fields(v, ["projectId", "repo", "checkout", "id"]);
  if (o === undefined) return d;
  const r = {} as ShelfIDParams;
  r["projectId"] = J.str(o.get("projectId"), d["projectId"]);
  { const x = J.str(o.get("repo"), (d["repo"] ?? "")); if (x !== "") r["repo"] = x; }
  { const x = J.str(o.get("checkout"), (d["checkout"] ?? "")); if (x !== "") r["checkout"] = x; }
  r["id"] = J.str(o.get("id"), d["id"]);
  return r;
}
export function readShelfList(v: unknown, d: ShelfList = {"shelves":[]}): ShelfList {
  const o = J.fields(v, ["shelves"]);
  if (o === undefined) return d;
  const r = {} as ShelfList;
  r["shelves"] = J.list(o.get("shelves"), d["shelves"], (x) => readShelf(x));
  return r;
}
export function readShelveParams(v: unknown, d: ShelveParams = {"projectId":"","name":""}): ShelveParams {
  const o = J.fields(v, ["projectId", "repo", "checkout", "name", "paths", "hunks"]);
  if (o === undefined) return d;
  const r = {} as ShelveParams;
  r["projectId"] = J.str(o.get("projectId"), d["projectId"]);
  { const x = J.str(o.get("repo"), (d["repo"] ?? "")); if (x !== "") r["repo"] = x; }
  { const x = J.str(o.get("checkout"), (d["checkout"] ?? "")); if (x !== "") r["checkout"] = x; }
  r["name"] = J.str(o.get("name"), d["name"]);
  { const x = J.list(o.get("paths"), (d["paths"] ?? []), (x) => J.str(x, "")); if (x.length > 0) r["paths"] = x; }
  { const x = J.list(o.get("hunks"), (d["hunks"] ?? []), (x) => readShelfHunk(x)); if (x.length > 0) r["hunks"] = x; }
  return r;
}
export function readShowParams(v: unknown, d: ShowParams = {"projectId":"","commit":""}): ShowParams {
  const o = J.fields(v, ["projectId", "repo", "checkout", "commit"]);
  if (o === undefined) return d;
  const r = {} as ShowParams;
  r["projectId"] = J.str(o.get("projectId"), d["projectId"]);
  { const x = J.str(o.get("repo"), (d["repo"] ?? "")); if (x !== "") r["repo"] = x; }
  { const x = J.str(o.get("checkout"), (d["checkout"] ?? "")); if (x !== "") r["checkout"] = x; }
  r["commit"] = J.str(o.get("commit"), d["commit"]);
  return r;
}
export function readSpawnAskParams(v: unknown, d: SpawnAskParams = {"projectId":"","ask":false}): SpawnAskParams {
  const o = J.fields(v, ["projectId", "ask"]);
  if (o === undefined) return d;
  const r = {} as SpawnAskParams;
  r["projectId"] = J.str(o.get("projectId"), d["projectId"]);
  r["ask"] = J.bool(o.get("ask"), d["ask"]);
  return r;
}
export function readSpawnRequest(v: unknown, d: SpawnRequest = {"id":"","parentId":"","parent":"","projectId":"","task":"","role":""}): SpawnRequest {
  const o = J.fields(v, ["id", "parentId", "parent", "projectId", "task", "worktree", "repos", "model", "provider", "role", "mode"]);
  if (o === undefined) return d;
  const r = {} as SpawnRequest;
  r["id"] = J.str(o.get("id"), d["id"]);
  r["parentId"] = J.str(o.get("parentId"), d["parentId"]);
  r["parent"] = J.str(o.get("parent"), d["parent"]);
  r["projectId"] = J.str(o.get("projectId"), d["projectId"]);
  r["task"] = J.str(o.get("task"), d["task"]);
  { const x = J.str(o.get("worktree"), (d["worktree"] ?? "")); if (x !== "") r["worktree"] = x; }
  { const x = J.list(o.get("repos"), (d["repos"] ?? []), (x) => J.str(x, "")); if (x.length > 0) r["repos"] = x; }
  { const x = J.str(o.get("model"), (d["model"] ?? "")); if (x !== "") r["model"] = x; }
  { const x = J.str(o.get("provider"), (d["provider"] ?? "")); if (x !== "") r["provider"] = x; }
  r["role"] = J.str(o.get("role"), d["role"]);
  { const x = J.str(o.get("mode"), (d["mode"] ?? "")); if (x !== "") r["mode"] = x; }
  return r;
}
export function readStash(v: unknown, d: Stash = {"id":"","message":"","date":""}): Stash {
  const o = J.fields(v, ["id", "message", "date"]);
  if (o === undefined) return d;
  const r = {} as Stash;
  r["id"] = J.str(o.get("id"), d["id"]);
  r["message"] = J.str(o.get("message"), d["message"]);
  r["date"] = J.str(o.get("date"), d["date"]);
  return r;
}
export function readStashBranchParams(v: unknown, d: StashBranchParams = {"projectId":"","id":"","name":""}): StashBranchParams {
  const o = J.fields(v, ["projectId", "repo", "checkout", "id", "name"]);
  if (o === undefined) return d;
  const r = {} as StashBranchParams;
  r["projectId"] = J.str(o.get("projectId"), d["projectId"]);
  { const x = J.str(o.get("repo"), (d["repo"] ?? "")); if (x !== "") r["repo"] = x; }
  { const x = J.str(o.get("checkout"), (d["checkout"] ?? "")); if (x !== "") r["checkout"] = x; }
  r["id"] = J.str(o.get("id"), d["id"]);
  r["name"] = J.str(o.get("name"), d["name"]);
  return r;
}
export function readStashDropped(v: unknown, d: StashDropped = {"commit":"","message":""}): StashDropped {
  const o = J.fields(v, ["commit", "message"]);
  if (o === undefined) return d;
  const r = {} as StashDropped;
  r["commit"] = J.str(o.get("commit"), d["commit"]);
  r["message"] = J.str(o.get("message"), d["message"]);
  return r;
}
export function readStashIDParams(v: unknown, d: StashIDParams = {"projectId":"","id":""}): StashIDParams {
  const o = J.fields(v, ["projectId", "repo", "checkout", "id", "keep"]);
  if (o === undefined) return d;
  const r = {} as StashIDParams;
  r["projectId"] = J.str(o.get("projectId"), d["projectId"]);
  { const x = J.str(o.get("repo"), (d["repo"] ?? "")); if (x !== "") r["repo"] = x; }
  { const x = J.str(o.get("checkout"), (d["checkout"] ?? "")); if (x !== "") r["checkout"] = x; }
  r["id"] = J.str(o.get("id"), d["id"]);
  { const x = J.bool(o.get("keep"), (d["keep"] ?? false)); if (x) r["keep"] = x; }
  return r;
}
export function readStashList(v: unknown, d: StashList = {"stashes":[]}): StashList {
  const o = J.fields(v, ["stashes"]);
  if (o === undefined) return d;
  const r = {} as StashList;
  r["stashes"] = J.list(o.get("stashes"), d["stashes"], (x) => readStash(x));
  return r;
}
export function readStashParams(v: unknown, d: StashParams = {"projectId":""}): StashParams {
  const o = J.fields(v, ["projectId", "repo", "checkout", "message", "untracked", "paths"]);
  if (o === undefined) return d;
  const r = {} as StashParams;
  r["projectId"] = J.str(o.get("projectId"), d["projectId"]);
  { const x = J.str(o.get("repo"), (d["repo"] ?? "")); if (x !== "") r["repo"] = x; }
  { const x = J.str(o.get("checkout"), (d["checkout"] ?? "")); if (x !== "") r["checkout"] = x; }
  { const x = J.str(o.get("message"), (d["message"] ?? "")); if (x !== "") r["message"] = x; }
  { const x = J.bool(o.get("untracked"), (d["untracked"] ?? false)); if (x) r["untracked"] = x; }
  { const x = J.list(o.get("paths"), (d["paths"] ?? []), (x) => J.str(x, "")); if (x.length > 0) r["paths"] = x; }
  return r;
}
export function readStashRestoreParams(v: unknown, d: StashRestoreParams = {"projectId":"","commit":"","message":""}): StashRestoreParams {
  const o = J.fields(v, ["projectId", "repo", "checkout", "commit", "message"]);
  if (o === undefined) return d;
  const r = {} as StashRestoreParams;
  r["projectId"] = J.str(o.get("projectId"), d["projectId"]);
  { const x = J.str(o.get("repo"), (d["repo"] ?? "")); if (x !== "") r["repo"] = x; }
  { const x = J.str(o.get("checkout"), (d["checkout"] ?? "")); if (x !== "") r["checkout"] = x; }
  r["commit"] = J.str(o.get("commit"), d["commit"]);
  r["message"] = J.str(o.get("message"), d["message"]);
  return r;
}
export function readStateNotice(v: unknown, d: StateNotice = {"path":"","message":""}): StateNotice {
  const o = J.fields(v, ["path", "message"]);
  if (o === undefined) return d;
  const r = {} as StateNotice;
  r["path"] = J.str(o.get("path"), d["path"]);
  r["message"] = J.str(o.get("message"), d["message"]);
  return r;
}
export function readStateNoticeList(v: unknown, d: StateNoticeList = {"notices":[]}): StateNoticeList {
  const o = J.fields(v, ["notices"]);
  if (o === undefined) return d;
  const r = {} as StateNoticeList;
  r["notices"] = J.list(o.get("notices"), d["notices"], (x) => readStateNotice(x));
  return r;
}
export function readStateNoticeParams(v: unknown, d: StateNoticeParams = {"path":""}): StateNoticeParams {
  const o = J.fields(v, ["path"]);
  if (o === undefined) return d;
  const r = {} as StateNoticeParams;
  r["path"] = J.str(o.get("path"), d["path"]);
  return r;
}
export function readStatusResult(v: unknown, d: StatusResult = {"checkout":{"path":"","branch":"","projectId":"","dirty":false,"ahead":0,"behind":0},"head":"","changes":[]}): StatusResult {
  const o = J.fields(v, ["checkout", "head", "changes", "merging", "mergeMessage", "operation", "progress", "staleLock", "staleLocks"]);
  if (o === undefined) return d;
  const r = {} as StatusResult;
  r["checkout"] = readCheckout(o.get("checkout"), d["checkout"]);
  r["head"] = J.str(o.get("head"), d["head"]);
  r["changes"] = J.list(o.get("changes"), d["changes"], (x) => readChange(x));
  { const x = J.bool(o.get("merging"), (d["merging"] ?? false)); if (x) r["merging"] = x; }
  { const x = J.str(o.get("mergeMessage"), (d["mergeMessage"] ?? "")); if (x !== "") r["mergeMessage"] = x; }
  { const x = J.str(o.get("operation"), (d["operation"] ?? "")); if (x !== "") r["operation"] = x; }
  { const x = J.opt(o.get("progress"), (d["progress"] ?? null), (x) => readOperationProgress(x)); if (x !== null) r["progress"] = x; }
  { const x = J.bool(o.get("staleLock"), (d["staleLock"] ?? false)); if (x) r["staleLock"] = x; }
  { const x = J.list(o.get("staleLocks"), (d["staleLocks"] ?? []), (x) => J.str(x, "")); if (x.length > 0) r["staleLocks"] = x; }
  return r;
}
export function readStreamResult(v: unknown, d: StreamResult = {"stream":0}): StreamResult {
  const o = J.fields(v, ["stream"]);
  if (o === undefined) return d;
  const r = {} as StreamResult;
  r["stream"] = J.int(o.get("stream"), d["stream"], 0, 4294967295);
  return r;
}
export function readSwitchParams(v: unknown, d: SwitchParams = {"projectId":"","branch":""}): SwitchParams {
  const o = J.fields(v, ["projectId", "repo", "checkout", "branch", "remote"]);
  if (o === undefined) return d;
  const r = {} as SwitchParams;
  r["projectId"] = J.str(o.get("projectId"), d["projectId"]);
  { const x = J.str(o.get("repo"), (d["repo"] ?? "")); if (x !== "") r["repo"] = x; }
  { const x = J.str(o.get("checkout"), (d["checkout"] ?? "")); if (x !== "") r["checkout"] = x; }
  r["branch"] = J.str(o.get("branch"), d["branch"]);
  { const x = J.bool(o.get("remote"), (d["remote"] ?? false)); if (x) r["remote"] = x; }
  return r;
}
export function readTag(v: unknown, d: Tag = {"name":"","commit":""}): Tag {
  const o = J.fields(v, ["name", "commit", "annotated", "subject"]);
  if (o === undefined) return d;
  const r = {} as Tag;
  r["name"] = J.str(o.get("name"), d["name"]);
  r["commit"] = J.str(o.get("commit"), d["commit"]);
  { const x = J.bool(o.get("annotated"), (d["annotated"] ?? false)); if (x) r["annotated"] = x; }
  { const x = J.str(o.get("subject"), (d["subject"] ?? "")); if (x !== "") r["subject"] = x; }
  return r;
}
export function readTagCreateParams(v: unknown, d: TagCreateParams = {"projectId":"","name":"","commit":""}): TagCreateParams {
  const o = J.fields(v, ["projectId", "repo", "checkout", "name", "commit", "message"]);
  if (o === undefined) return d;
  const r = {} as TagCreateParams;
  r["projectId"] = J.str(o.get("projectId"), d["projectId"]);
  { const x = J.str(o.get("repo"), (d["repo"] ?? "")); if (x !== "") r["repo"] = x; }
  { const x = J.str(o.get("checkout"), (d["checkout"] ?? "")); if (x !== "") r["checkout"] = x; }
  r["name"] = J.str(o.get("name"), d["name"]);
  r["commit"] = J.str(o.get("commit"), d["commit"]);
  { const x = J.str(o.get("message"), (d["message"] ?? "")); if (x !== "") r["message"] = x; }
  return r;
}
export function readTagDeleteParams(v: unknown, d: TagDeleteParams = {"projectId":"","name":""}): TagDeleteParams {
  const o = J.fields(v, ["projectId", "repo", "checkout", "name", "remote"]);
  if (o === undefined) return d;
  const r = {} as TagDeleteParams;
  r["projectId"] = J.str(o.get("projectId"), d["projectId"]);
  { const x = J.str(o.get("repo"), (d["repo"] ?? "")); if (x !== "") r["repo"] = x; }
  { const x = J.str(o.get("checkout"), (d["checkout"] ?? "")); if (x !== "") r["checkout"] = x; }
  r["name"] = J.str(o.get("name"), d["name"]);
  { const x = J.bool(o.get("remote"), (d["remote"] ?? false)); if (x) r["remote"] = x; }
  return r;
}
export function readTagDeleted(v: unknown, d: TagDeleted = {"output":"","object":""}): TagDeleted {
  const o = J.fields(v, ["output", "object"]);
  if (o === undefined) return d;
  const r = {} as TagDeleted;
  r["output"] = J.str(o.get("output"), d["output"]);
  r["object"] = J.str(o.get("object"), d["object"]);
  return r;
}
export function readTagParams(v: unknown, d: TagParams = {"projectId":"","name":""}): TagParams {
  const o = J.fields(v, ["projectId", "repo", "checkout", "name"]);
  if (o === undefined) return d;
  const r = {} as TagParams;
  r["projectId"] = J.str(o.get("projectId"), d["projectId"]);
  { const x = J.str(o.get("repo"), (d["repo"] ?? "")); if (x !== "") r["repo"] = x; }
  { const x = J.str(o.get("checkout"), (d["checkout"] ?? "")); if (x !== "") r["checkout"] = x; }
  r["name"] = J.str(o.get("name"), d["name"]);
  return r;
}
export function readTagRestoreParams(v: unknown, d: TagRestoreParams = {"projectId":"","name":"","object":""}): TagRestoreParams {
  const o = J.fields(v, ["projectId", "repo", "checkout", "name", "object"]);
  if (o === undefined) return d;
  const r = {} as TagRestoreParams;
  r["projectId"] = J.str(o.get("projectId"), d["projectId"]);
  { const x = J.str(o.get("repo"), (d["repo"] ?? "")); if (x !== "") r["repo"] = x; }
  { const x = J.str(o.get("checkout"), (d["checkout"] ?? "")); if (x !== "") r["checkout"] = x; }
  r["name"] = J.str(o.get("name"), d["name"]);
  r["object"] = J.str(o.get("object"), d["object"]);
  return r;
}
export function readTeamState(v: unknown, d: TeamState = {"helpers":[],"pending":[],"perSession":0,"onComputer":0}): TeamState {
  const o = J.fields(v, ["helpers", "pending", "perSession", "onComputer"]);
  if (o === undefined) return d;
  const r = {} as TeamState;
  r["helpers"] = J.list(o.get("helpers"), d["helpers"], (x) => readHelper(x));
  r["pending"] = J.list(o.get("pending"), d["pending"], (x) => readSpawnRequest(x));
  r["perSession"] = J.int(o.get("perSession"), d["perSession"], -9223372036854775808, 9223372036854775807);
  r["onComputer"] = J.int(o.get("onComputer"), d["onComputer"], -9223372036854775808, 9223372036854775807);
  return r;
}
export function readTermAttachResult(v: unknown, d: TermAttachResult = {"stream":0,"terminal":{"id":"","title":"","cols":0,"rows":0},"replay":0}): TermAttachResult {
  const o = J.fields(v, ["stream", "terminal", "replay"]);
  if (o === undefined) return d;
  const r = {} as TermAttachResult;
  r["stream"] = J.int(o.get("stream"), d["stream"], 0, 4294967295);
  r["terminal"] = readTerminal(o.get("terminal"), d["terminal"]);
  r["replay"] = J.int(o.get("replay"), d["replay"], -9223372036854775808, 9223372036854775807);
  return r;
}
export function readTermInputParams(v: unknown, d: TermInputParams = {"id":"","data":""}): TermInputParams {
  const o = J.fields(v, ["id", "data"]);
  if (o === undefined) return d;
  const r = {} as TermInputParams;
  r["id"] = J.str(o.get("id"), d["id"]);
  r["data"] = J.str(o.get("data"), d["data"]);
  return r;
}
export function readTermList(v: unknown, d: TermList = {"terminals":[]}): TermList {
  const o = J.fields(v, ["terminals"]);
  if (o === undefined) return d;
  const r = {} as TermList;
  r["terminals"] = J.list(o.get("terminals"), d["terminals"], (x) => readTerminal(x));
  return r;
}
export function readTermOpenParams(v: unknown, d: TermOpenParams = {"projectId":"","cols":0,"rows":0}): TermOpenParams {
  const o = J.fields(v, ["projectId", "repo", "checkout", "cols", "rows"]);
  if (o === undefined) return d;
  const r = {} as TermOpenParams;
  r["projectId"] = J.str(o.get("projectId"), d["projectId"]);
  { const x = J.str(o.get("repo"), (d["repo"] ?? "")); if (x !== "") r["repo"] = x; }
  { const x = J.str(o.get("checkout"), (d["checkout"] ?? "")); if (x !== "") r["checkout"] = x; }
  r["cols"] = J.int(o.get("cols"), d["cols"], -2147483648, 2147483647);
  r["rows"] = J.int(o.get("rows"), d["rows"], -2147483648, 2147483647);
  return r;
}
export function readTermRenameParams(v: unknown, d: TermRenameParams = {"id":"","title":""}): TermRenameParams {
  const o = J.fields(v, ["id", "title"]);
  if (o === undefined) return d;
  const r = {} as TermRenameParams;
  r["id"] = J.str(o.get("id"), d["id"]);
  r["title"] = J.str(o.get("title"), d["title"]);
  return r;
}
export function readTermResizeParams(v: unknown, d: TermResizeParams = {"id":"","cols":0,"rows":0}): TermResizeParams {
  const o = J.fields(v, ["id", "cols", "rows", "by"]);
  if (o === undefined) return d;
  const r = {} as TermResizeParams;
  r["id"] = J.str(o.get("id"), d["id"]);
  r["cols"] = J.int(o.get("cols"), d["cols"], -2147483648, 2147483647);
  r["rows"] = J.int(o.get("rows"), d["rows"], -2147483648, 2147483647);
  { const x = J.str(o.get("by"), (d["by"] ?? "")); if (x !== "") r["by"] = x; }
  return r;
}
export function readTermResized(v: unknown, d: TermResized = {"id":"","cols":0,"rows":0}): TermResized {
  const o = J.fields(v, ["id", "cols", "rows", "by"]);
  if (o === undefined) return d;
  const r = {} as TermResized;
  r["id"] = J.str(o.get("id"), d["id"]);
  r["cols"] = J.int(o.get("cols"), d["cols"], -2147483648, 2147483647);
  r["rows"] = J.int(o.get("rows"), d["rows"], -2147483648, 2147483647);
  { const x = J.str(o.get("by"), (d["by"] ?? "")); if (x !== "") r["by"] = x; }
  return r;
}
export function readTerminal(v: unknown, d: Terminal = {"id":"","title":"","cols":0,"rows":0}): Terminal {
  const o = J.fields(v, ["id", "title", "cols", "rows", "sizedBy"]);
  if (o === undefined) return d;
  const r = {} as Terminal;
  r["id"] = J.str(o.get("id"), d["id"]);
  r["title"] = J.str(o.get("title"), d["title"]);
  r["cols"] = J.int(o.get("cols"), d["cols"], -2147483648, 2147483647);
  r["rows"] = J.int(o.get("rows"), d["rows"], -2147483648, 2147483647);
  { const x = J.str(o.get("sizedBy"), (d["sizedBy"] ?? "")); if (x !== "") r["sizedBy"] = x; }
  return r;
}
export function readTerminalSettings(v: unknown, d: TerminalSettings = {"fontSize":0,"scrollback":0,"cursor":"","cursorBlink":false}): TerminalSettings {
  const o = J.fields(v, ["fontSize", "scrollback", "cursor", "cursorBlink"]);
  if (o === undefined) return d;
  const r = {} as TerminalSettings;
  r["fontSize"] = J.num(o.get("fontSize"), d["fontSize"]);
  r["scrollback"] = J.int(o.get("scrollback"), d["scrollback"], -9223372036854775808, 9223372036854775807);
  r["cursor"] = J.str(o.get("cursor"), d["cursor"]);
  r["cursorBlink"] = J.bool(o.get("cursorBlink"), d["cursorBlink"]);
  return r;
}
export function readTranscriptParams(v: unknown, d: TranscriptParams = {"projectId":"","conversationId":""}): TranscriptParams {
  const o = J.fields(v, ["projectId", "conversationId"]);
  if (o === undefined) return d;
  const r = {} as TranscriptParams;
  r["projectId"] = J.str(o.get("projectId"), d["projectId"]);
  r["conversationId"] = J.str(o.get("conversationId"), d["conversationId"]);
  return r;
}
export function readTranscriptResult(v: unknown, d: TranscriptResult = {"stream":0,"size":0,"name":""}): TranscriptResult {
  const o = J.fields(v, ["stream", "size", "name"]);
  if (o === undefined) return d;
  const r = {} as TranscriptResult;
  r["stream"] = J.int(o.get("stream"), d["stream"], 0, 4294967295);
  r["size"] = J.int(o.get("size"), d["size"], -9223372036854775808, 9223372036854775807);
  r["name"] = J.str(o.get("name"), d["name"]);
  return r;
}
export function readTreeResult(v: unknown, d: TreeResult = {"entries":[],"truncated":false}): TreeResult {
  const o = J.fields(v, ["entries", "truncated"]);
  if (o === undefined) return d;
  const r = {} as TreeResult;
  r["entries"] = J.list(o.get("entries"), d["entries"], (x) => readEntry(x));
  r["truncated"] = J.bool(o.get("truncated"), d["truncated"]);
  return r;
}
export function readTurn(v: unknown, d: Turn = {"text":""}): Turn {
  const o = J.fields(v, ["claude", "text", "tools"]);
  if (o === undefined) return d;
  const r = {} as Turn;
  { const x = J.bool(o.get("claude"), (d["claude"] ?? false)); if (x) r["claude"] = x; }
  r["text"] = J.str(o.get("text"), d["text"]);
  { const x = J.list(o.get("tools"), (d["tools"] ?? []), (x) => J.str(x, "")); if (x.length > 0) r["tools"] = x; }
  return r;
}
export function readTurnsPage(v: unknown, d: TurnsPage = {"title":"","updatedAt":"","turns":[]}): TurnsPage {
  const o = J.fields(v, ["title", "updatedAt", "turns", "next"]);
  if (o === undefined) return d;
  const r = {} as TurnsPage;
  r["title"] = J.str(o.get("title"), d["title"]);
  r["updatedAt"] = J.str(o.get("updatedAt"), d["updatedAt"]);
  r["turns"] = J.list(o.get("turns"), d["turns"], (x) => readTurn(x));
  { const x = J.int(o.get("next"), (d["next"] ?? 0), -9223372036854775808, 9223372036854775807); if (x !== 0) r["next"] = x; }
  return r;
}
export function readTurnsParams(v: unknown, d: TurnsParams = {"projectId":"","conversationId":""}): TurnsParams {
  const o = J.fields(v, ["projectId", "conversationId", "after"]);
  if (o === undefined) return d;
  const r = {} as TurnsParams;
  r["projectId"] = J.str(o.get("projectId"), d["projectId"]);
  r["conversationId"] = J.str(o.get("conversationId"), d["conversationId"]);
  { const x = J.int(o.get("after"), (d["after"] ?? 0), -9223372036854775808, 9223372036854775807); if (x !== 0) r["after"] = x; }
  return r;
}
export function readUndoHunkParams(v: unknown, d: UndoHunkParams = {"projectId":"","path":"","into":"","commit":"","hunk":0,"lines":""}): UndoHunkParams {
  const o = J.fields(v, ["projectId", "repo", "checkout", "path", "into", "commit", "hunk", "lines"]);
  if (o === undefined) return d;
  const r = {} as UndoHunkParams;
  r["projectId"] = J.str(o.get("projectId"), d["projectId"]);
  { const x = J.str(o.get("repo"), (d["repo"] ?? "")); if (x !== "") r["repo"] = x; }
  { const x = J.str(o.get("checkout"), (d["checkout"] ?? "")); if (x !== "") r["checkout"] = x; }
  r["path"] = J.str(o.get("path"), d["path"]);
  r["into"] = J.str(o.get("into"), d["into"]);
  r["commit"] = J.str(o.get("commit"), d["commit"]);
  r["hunk"] = J.int(o.get("hunk"), d["hunk"], -9223372036854775808, 9223372036854775807);
  r["lines"] = J.str(o.get("lines"), d["lines"]);
  return r;
}
export function readUnlockParams(v: unknown, d: UnlockParams = {"projectId":""}): UnlockParams {
  const o = J.fields(v, ["projectId", "repo", "checkout", "lock"]);
  if (o === undefined) return d;
  const r = {} as UnlockParams;
  r["projectId"] = J.str(o.get("projectId"), d["projectId"]);
  { const x = J.str(o.get("repo"), (d["repo"] ?? "")); if (x !== "") r["repo"] = x; }
  { const x = J.str(o.get("checkout"), (d["checkout"] ?? "")); if (x !== "") r["checkout"] = x; }
  { const x = J.str(o.get("lock"), (d["lock"] ?? "")); if (x !== "") r["lock"] = x; }
  return r;
}
export function readUnshelveResult(v: unknown, d: UnshelveResult = {"files":[]}): UnshelveResult {
  const o = J.fields(v, ["files", "failed"]);
  if (o === undefined) return d;
  const r = {} as UnshelveResult;
  r["files"] = J.list(o.get("files"), d["files"], (x) => J.str(x, ""));
  { const x = J.list(o.get("failed"), (d["failed"] ?? []), (x) => J.str(x, "")); if (x.length > 0) r["failed"] = x; }
  return r;
}
export function readUsage(v: unknown, d: Usage = {"statusLine":false,"windows":[],"sessions":[]}): Usage {
  const o = J.fields(v, ["statusLine", "windows", "sessions"]);
  if (o === undefined) return d;
  const r = {} as Usage;
  r["statusLine"] = J.bool(o.get("statusLine"), d["statusLine"]);
  r["windows"] = J.list(o.get("windows"), d["windows"], (x) => readUsageWindow(x));
  r["sessions"] = J.list(o.get("sessions"), d["sessions"], (x) => readSessionUsage(x));
  return r;
}
export function readUsageSetParams(v: unknown, d: UsageSetParams = {"on":false}): UsageSetParams {
  const o = J.fields(v, ["on"]);
  if (o === undefined) return d;
  const r = {} as UsageSetParams;
  r["on"] = J.bool(o.get("on"), d["on"]);
  return r;
}
export function readUsageWindow(v: unknown, d: UsageWindow = {"name":"","percent":0}): UsageWindow {
  const o = J.fields(v, ["name", "percent", "resetsAt"]);
  if (o === undefined) return d;
  const r = {} as UsageWindow;
  r["name"] = J.str(o.get("name"), d["name"]);
  r["percent"] = J.int(o.get("percent"), d["percent"], -9223372036854775808, 9223372036854775807);
  { const x = J.int(o.get("resetsAt"), (d["resetsAt"] ?? 0), -9223372036854775808, 9223372036854775807); if (x !== 0) r["resetsAt"] = x; }
  return r;
}
export function readWhatsNew(v: unknown, d: WhatsNew = {"version":"","notes":""}): WhatsNew {
  const o = J.fields(v, ["version", "notes"]);
  if (o === undefined) return d;
  const r = {} as WhatsNew;
  r["version"] = J.str(o.get("version"), d["version"]);
  r["notes"] = J.str(o.get("notes"), d["notes"]);
  return r;
}
export function readWorktree(v: unknown, d: Worktree = {"path":"","branch":""}): Worktree {
  const o = J.fields(v, ["path", "branch", "repo", "main", "dirty", "merged", "prunable", "kept", "made", "behind", "ahead"]);
  if (o === undefined) return d;
  const r = {} as Worktree;
  r["path"] = J.str(o.get("path"), d["path"]);
  r["branch"] = J.str(o.get("branch"), d["branch"]);
  { const x = J.str(o.get("repo"), (d["repo"] ?? "")); if (x !== "") r["repo"] = x; }
  { const x = J.bool(o.get("main"), (d["main"] ?? false)); if (x) r["main"] = x; }
  { const x = J.int(o.get("dirty"), (d["dirty"] ?? 0), -9223372036854775808, 9223372036854775807); if (x !== 0) r["dirty"] = x; }
  { const x = J.bool(o.get("merged"), (d["merged"] ?? false)); if (x) r["merged"] = x; }
  { const x = J.bool(o.get("prunable"), (d["prunable"] ?? false)); if (x) r["prunable"] = x; }
  { const x = J.str(o.get("kept"), (d["kept"] ?? "")); if (x !== "") r["kept"] = x; }
  { const x = J.bool(o.get("made"), (d["made"] ?? false)); if (x) r["made"] = x; }
  { const x = J.int(o.get("behind"), (d["behind"] ?? 0), -9223372036854775808, 9223372036854775807); if (x !== 0) r["behind"] = x; }
  { const x = J.int(o.get("ahead"), (d["ahead"] ?? 0), -9223372036854775808, 9223372036854775807); if (x !== 0) r["ahead"] = x; }
  return r;
}
export function readWorktreeCreateParams(v: unknown, d: WorktreeCreateParams = {"projectId":"","repo":"","branch":""}): WorktreeCreateParams {
  const o = J.fields(v, ["projectId", "repo", "branch"]);
  if (o === undefined) return d;
  const r = {} as WorktreeCreateParams;
  r["projectId"] = J.str(o.get("projectId"), d["projectId"]);
  r["repo"] = J.str(o.get("repo"), d["repo"]);
  r["branch"] = J.str(o.get("branch"), d["branch"]);
  return r;
}
export function readWorktreeDiff(v: unknown, d: WorktreeDiff = {"commit":"","files":[]}): WorktreeDiff {
  const o = J.fields(v, ["commit", "from", "files", "truncated"]);
  if (o === undefined) return d;
  const r = {} as WorktreeDiff;
  r["commit"] = J.str(o.get("commit"), d["commit"]);
  { const x = J.str(o.get("from"), (d["from"] ?? "")); if (x !== "") r["from"] = x; }
  r["files"] = J.list(o.get("files"), d["files"], (x) => readCommitFile(x));
  { const x = J.bool(o.get("truncated"), (d["truncated"] ?? false)); if (x) r["truncated"] = x; }
  return r;
}
export function readWorktreeDiffParams(v: unknown, d: WorktreeDiffParams = {"projectId":"","ref":""}): WorktreeDiffParams {
  const o = J.fields(v, ["projectId", "repo", "checkout", "ref", "from"]);
  if (o === undefined) return d;
  const r = {} as WorktreeDiffParams;
  r["projectId"] = J.str(o.get("projectId"), d["projectId"]);
  { const x = J.str(o.get("repo"), (d["repo"] ?? "")); if (x !== "") r["repo"] = x; }
  { const x = J.str(o.get("checkout"), (d["checkout"] ?? "")); if (x !== "") r["checkout"] = x; }
  r["ref"] = J.str(o.get("ref"), d["ref"]);
  { const x = J.str(o.get("from"), (d["from"] ?? "")); if (x !== "") r["from"] = x; }
  return r;
}
export function readWorktreeList(v: unknown, d: WorktreeList = {"worktrees":[],"overlaps":[],"order":[]}): WorktreeList {
  const o = J.fields(v, ["worktrees", "overlaps", "order"]);
  if (o === undefined) return d;
  const r = {} as WorktreeList;
  r["worktrees"] = J.list(o.get("worktrees"), d["worktrees"], (x) => readWorktree(x));
  r["overlaps"] = J.list(o.get("overlaps"), d["overlaps"], (x) => readOverlap(x));
  r["order"] = J.list(o.get("order"), d["order"], (x) => readMergeOrder(x));
  return r;
}
export function readWorktreeRemoveParams(v: unknown, d: WorktreeRemoveParams = {"projectId":"","repo":"","path":"","deleteBranch":false,"discard":false}): WorktreeRemoveParams {
  const o = J.fields(v, ["projectId", "repo", "path", "deleteBranch", "discard"]);
  if (o === undefined) return d;
  const r = {} as WorktreeRemoveParams;
  r["projectId"] = J.str(o.get("projectId"), d["projectId"]);
  r["repo"] = J.str(o.get("repo"), d["repo"]);
  r["path"] = J.str(o.get("path"), d["path"]);
  r["deleteBranch"] = J.bool(o.get("deleteBranch"), d["deleteBranch"]);
  r["discard"] = J.bool(o.get("discard"), d["discard"]);
  return r;
}
export function readWriteParams(v: unknown, d: WriteParams = {"projectId":"","path":"","expectedVersion":"","size":0}): WriteParams {
  const o = J.fields(v, ["projectId", "repo", "checkout", "path", "expectedVersion", "size"]);
  if (o === undefined) return d;
  const r = {} as WriteParams;
  r["projectId"] = J.str(o.get("projectId"), d["projectId"]);
  { const x = J.str(o.get("repo"), (d["repo"] ?? "")); if (x !== "") r["repo"] = x; }
  { const x = J.str(o.get("checkout"), (d["checkout"] ?? "")); if (x !== "") r["checkout"] = x; }
  r["path"] = J.str(o.get("path"), d["path"]);
  r["expectedVersion"] = J.str(o.get("expectedVersion"), d["expectedVersion"]);
  r["size"] = J.int(o.get("size"), d["size"], -9223372036854775808, 9223372036854775807);
  return r;
}

// Records that exist only as JSON for now; they get their fields when their
// C++ struct is listed in the table.
export type AccountDeleted = unknown;
export type AuditList = unknown;
export type AuditParams = unknown;
export type ConfirmParams = unknown;
export type Coverage = unknown;
export type DebugAdapters = unknown;
export type DebugBreakpoints = unknown;
export type DebugEvaluateParams = unknown;
export type DebugFrameParams = unknown;
export type DebugRunToParams = unknown;
export type DebugScopes = unknown;
export type DebugSessionParams = unknown;
export type DebugSetBreakpointsParams = unknown;
export type DebugSetVariableParams = unknown;
export type DebugStack = unknown;
export type DebugStartParams = unknown;
export type DebugStartTestParams = unknown;
export type DebugStarted = unknown;
export type DebugState = unknown;
export type DebugThreadParams = unknown;
export type DebugThreads = unknown;
export type DebugVariable = unknown;
export type DebugVariables = unknown;
export type DebugVariablesParams = unknown;
export type DeleteAccountParams = unknown;
export type DesktopList = unknown;
export type Device = unknown;
export type DeviceKeys = unknown;
export type DeviceList = unknown;
export type DoctorReport = unknown;
export type EmailPairingParams = unknown;
export type GrantChallenge = unknown;
export type GrantChallengeParams = unknown;
export type HostStatus = unknown;
export type InstallParams = unknown;
export type JoinCode = unknown;
export type LogTail = unknown;
export type PairingLink = unknown;
export type PushSetParams = unknown;
export type PushShowingParams = unknown;
export type PushStatus = unknown;
export type PushSubscribeParams = unknown;
export type RemoteSetParams = unknown;
export type RemoteState = unknown;
export type RemoveDesktopParams = unknown;
export type RemovedDesktop = unknown;
export type RestartParams = unknown;
export type RevokeResult = unknown;
export type RunConfig = unknown;
export type RunList = unknown;
export type RunParams = unknown;
export type RunSaveParams = unknown;
export type RunStartParams = unknown;
export type SetRoleParams = unknown;
export type StartPairingParams = unknown;
export type TestHistory = unknown;
export type TestOutput = unknown;
export type TestOutputParams = unknown;
export type TestRunParams = unknown;
export type TestStartOneParams = unknown;
export type TestStartParams = unknown;
export type TestStarted = unknown;
export type TestSummary = unknown;
export type TestTree = unknown;
export type UpdateStatus = unknown;
export type VerifyParams = unknown;

export interface Methods {
  "hello": { need: "watch"; params: HelloParams; result: HelloResult };
  "events.want": { need: "watch"; params: EventsWantParams; result: Empty };
  "projects.list": { need: "watch"; params: Empty; result: ProjectList };
  "files.tree": { need: "watch"; params: PathParams; result: TreeResult };
  "files.read": { need: "watch"; params: ReadParams; result: ReadResult };
  "files.search": { need: "watch"; params: SearchParams; result: StreamResult };
  "files.names": { need: "watch"; params: CheckoutParams; result: NamesResult };
  "files.find": { need: "watch"; params: FindParams; result: StreamResult };
  "files.todos": { need: "watch"; params: CheckoutParams; result: StreamResult };
  "history.list": { need: "watch"; params: PathParams; result: HistoryList };
  "history.folder": { need: "watch"; params: PathParams; result: HistoryFolder };
  "history.read": { need: "watch"; params: HistoryParams; result: ReadResult };
  "term.list": { need: "watch"; params: ProjectParams; result: TermList };
  "term.attach": { need: "watch"; params: IDParams; result: TermAttachResult };
  "runs.list": { need: "watch"; params: ProjectParams; result: RunList };
  "sessions.list": { need: "watch"; params: Empty; result: SessionList };
  "limits.get": { need: "watch"; params: Empty; result: Limits };
  "sessions.stats": { need: "watch"; params: Empty; result: SessionStatsList };
  "requests.list": { need: "watch"; params: Empty; result: RequestList };
  "vcs.repos": { need: "watch"; params: ProjectParams; result: RepoList };
  "vcs.status": { need: "watch"; params: CheckoutParams; result: StatusResult };
  "vcs.diff": { need: "watch"; params: DiffParams; result: DiffResult };
  "vcs.log": { need: "watch"; params: LogParams; result: LogResult };
  "vcs.show": { need: "watch"; params: ShowParams; result: CommitDetail };
  "vcs.compareBranches": { need: "watch"; params: CompareBranchesParams; result: CompareBranchesResult };
  "vcs.worktreeDiff": { need: "watch"; params: WorktreeDiffParams; result: WorktreeDiff };
  "vcs.branchSummary": { need: "watch"; params: CheckoutParams; result: BranchSummary };
  "vcs.patch": { need: "watch"; params: PathsParams; result: DiffResult };
  "vcs.blame": { need: "watch"; params: PathParams; result: BlameResult };
  "vcs.lineLog": { need: "watch"; params: LineLogParams; result: LineLogResult };
  "vcs.fileAt": { need: "watch"; params: FileAtParams; result: FileAtResult };
  "vcs.branches": { need: "watch"; params: RepoParams; result: BranchList };
  "lsp.status": { need: "watch"; params: CheckoutParams; result: LSPStatusResult };
  "checks.get": { need: "watch"; params: CheckoutParams; result: ChecksState };
  "checks.output": { need: "watch"; params: CheckOutputParams; result: CheckOutput };
  "team.tree": { need: "watch"; params: Empty; result: TeamState };
  "usage.get": { need: "watch"; params: Empty; result: Usage };
  "devices.list": { need: "watch"; params: Empty; result: DeviceList };
  "push.status": { need: "watch"; params: Empty; result: PushStatus };
  "push.subscribe": { need: "watch"; params: PushSubscribeParams; result: Empty };
  "push.unsubscribe": { need: "watch"; params: Empty; result: Empty };
  "push.set": { need: "watch"; params: PushSetParams; result: Empty };
  "push.test": { need: "watch"; params: IDParams; result: Empty };
  "push.showing": { need: "watch"; params: PushShowingParams; result: Empty };
  "app.whatsNew": { need: "watch"; params: Empty; result: WhatsNew };
  "projects.open": { need: "owner"; params: ProjectOpenParams; result: Project };
  "files.browse": { need: "owner"; params: BrowseParams; result: BrowseResult };
  "projects.rename": { need: "owner"; params: RenameParams; result: Project };
  "projects.close": { need: "owner"; params: IDParams; result: Empty };
  "projects.closed": { need: "owner"; params: Empty; result: ProjectList };
  "projects.setPullMode": { need: "owner"; params: PullModeParams; result: Project };
  "projects.setFormatOnSave": { need: "owner"; params: FormatOnSaveParams; result: Project };
  "projects.setRerunOnSave": { need: "owner"; params: RerunOnSaveParams; result: Project };
  "files.write": { need: "owner"; params: WriteParams; result: StreamResult };
  "files.watch": { need: "owner"; params: CheckoutParams; result: Empty };
  "files.create": { need: "owner"; params: CreateParams; result: Empty };
  "files.rename": { need: "owner"; params: MoveParams; result: Empty };
  "files.copy": { need: "owner"; params: MoveParams; result: Empty };
  "files.compareFolders": { need: "owner"; params: MoveParams; result: FolderDiff };
  "files.delete": { need: "owner"; params: PathParams; result: Empty };
  "files.download": { need: "owner"; params: ReadParams; result: ReadResult };
  "files.reveal": { need: "owner"; params: PathParams; result: Empty };
  "files.upload": { need: "owner"; params: WriteParams; result: StreamResult };
  "files.replacePreview": { need: "owner"; params: ReplacePreviewParams; result: ReplacePreview };
  "files.replace": { need: "owner"; params: ReplaceParams; result: ReplaceResult };
  "history.restore": { need: "owner"; params: HistoryParams; result: Empty };
  "term.open": { need: "owner"; params: TermOpenParams; result: Terminal };
  "term.input": { need: "owner"; params: TermInputParams; result: Empty };
  "term.resize": { need: "owner"; params: TermResizeParams; result: Empty };
  "term.rename": { need: "owner"; params: TermRenameParams; result: Terminal };
  "term.close": { need: "owner"; params: IDParams; result: Empty };
  "runs.save": { need: "owner"; params: RunSaveParams; result: RunConfig };
  "runs.delete": { need: "owner"; params: RunParams; result: Empty };
  "runs.start": { need: "owner"; params: RunStartParams; result: Terminal };
  "runs.told": { need: "owner"; params: Empty; result: Empty };
  "debug.start": { need: "owner"; params: DebugStartParams; result: DebugStarted };
  "debug.stop": { need: "owner"; params: DebugSessionParams; result: Empty };
  "debug.continue": { need: "owner"; params: DebugThreadParams; result: Empty };
  "debug.next": { need: "owner"; params: DebugThreadParams; result: Empty };
  "debug.stepIn": { need: "owner"; params: DebugThreadParams; result: Empty };
  "debug.stepOut": { need: "owner"; params: DebugThreadParams; result: Empty };
  "debug.pause": { need: "owner"; params: DebugThreadParams; result: Empty };
  "debug.runTo": { need: "owner"; params: DebugRunToParams; result: Empty };
  "debug.threads": { need: "owner"; params: DebugSessionParams; result: DebugThreads };
  "debug.startTest": { need: "owner"; params: DebugStartTestParams; result: DebugStarted };
  "debug.adapters": { need: "owner"; params: Empty; result: DebugAdapters };
  "tests.start": { need: "owner"; params: TestStartParams; result: TestStarted };
  "tests.startOne": { need: "owner"; params: TestStartOneParams; result: TestStarted };
  "tests.stop": { need: "owner"; params: TestRunParams; result: Empty };
  "tests.status": { need: "owner"; params: ProjectParams; result: TestTree };
  "tests.output": { need: "owner"; params: TestOutputParams; result: TestOutput };
  "tests.history": { need: "owner"; params: ProjectParams; result: TestHistory };
  "tests.coverage": { need: "owner"; params: TestRunParams; result: Coverage };
  "debug.evaluate": { need: "owner"; params: DebugEvaluateParams; result: DebugVariable };
  "debug.stack": { need: "owner"; params: DebugThreadParams; result: DebugStack };
  "debug.scopes": { need: "owner"; params: DebugFrameParams; result: DebugScopes };
  "debug.setVariable": { need: "owner"; params: DebugSetVariableParams; result: DebugVariable };
  "debug.variables": { need: "owner"; params: DebugVariablesParams; result: DebugVariables };
  "debug.status": { need: "owner"; params: ProjectParams; result: DebugState };
  "debug.breakpoints": { need: "owner"; params: ProjectParams; result: DebugBreakpoints };
  "debug.setBreakpoints": { need: "owner"; params: DebugSetBreakpointsParams; result: DebugBreakpoints };
  "sessions.start": { need: "owner"; params: SessionStartParams; result: Session };
  "sessions.preview": { need: "owner"; params: SessionStartParams; result: SessionPreview };
  "sessions.resume": { need: "owner"; params: SessionResumeParams; result: Session };
  "sessions.listEarlier": { need: "owner"; params: ProjectParams; result: EarlierList };
  "sessions.search": { need: "owner"; params: SessionSearchParams; result: SessionSearchResult };
  "sessions.transcript": { need: "owner"; params: TranscriptParams; result: TranscriptResult };
  "sessions.turns": { need: "owner"; params: TurnsParams; result: TurnsPage };
  "sessions.rename": { need: "owner"; params: RenameParams; result: Session };
  "sessions.pin": { need: "owner"; params: SessionPinParams; result: Session };
  "sessions.queue": { need: "owner"; params: SessionQueueParams; result: Session };
  "sessions.restart": { need: "owner"; params: IDParams; result: Session };
  "sessions.moveTo": { need: "owner"; params: SessionMoveParams; result: Session };
  "sessions.end": { need: "owner"; params: IDParams; result: Empty };
  "sessions.attachImage": { need: "owner"; params: AttachImageParams; result: AttachImageResult };
  "requests.answer": { need: "owner"; params: RequestAnswerParams; result: PendingRequest };
  "vcs.applyPatch": { need: "owner"; params: ApplyPatchParams; result: ApplyPatchResult };
  "vcs.stage": { need: "owner"; params: PathsParams; result: Empty };
  "vcs.revert": { need: "owner"; params: PathsParams; result: Empty };
  "vcs.unstage": { need: "owner"; params: PathsParams; result: Empty };
  "vcs.hunk": { need: "owner"; params: HunkParams; result: Empty };
  "vcs.undoHunk": { need: "owner"; params: UndoHunkParams; result: Empty };
  "vcs.commit": { need: "owner"; params: CommitParams; result: CommitResult };
  "vcs.lastCommit": { need: "owner"; params: CheckoutParams; result: LastCommit };
  "vcs.init": { need: "owner"; params: CheckoutParams; result: Empty };
  "vcs.unlock": { need: "owner"; params: UnlockParams; result: Empty };
  "vcs.fetch": { need: "owner"; params: CheckoutParams; result: GitOutput };
  "vcs.pull": { need: "owner"; params: PullParams; result: PullResult };
  "vcs.pushPlan": { need: "owner"; params: CheckoutParams; result: PushPlan };
  "vcs.push": { need: "owner"; params: PushParams; result: GitOutput };
  "vcs.worktrees.list": { need: "owner"; params: RepoParams; result: WorktreeList };
  "vcs.worktrees.create": { need: "owner"; params: WorktreeCreateParams; result: Worktree };
  "vcs.worktrees.remove": { need: "owner"; params: WorktreeRemoveParams; result: Empty };
  "vcs.worktrees.ignored": { need: "owner"; params: WorktreeRemoveParams; result: IgnoredFiles };
  "vcs.worktrees.prune": { need: "owner"; params: RepoParams; result: PruneResult };
  "vcs.mergePreview": { need: "owner"; params: MergePreviewParams; result: MergeState };
  "vcs.merge": { need: "owner"; params: MergeParams; result: MergeResult };
  "vcs.conflicts": { need: "owner"; params: CheckoutParams; result: ConflictList };
  "vcs.resolve": { need: "owner"; params: ResolveParams; result: Empty };
  "vcs.abort": { need: "owner"; params: CheckoutParams; result: Empty };
  "vcs.continue": { need: "owner"; params: CheckoutParams; result: OperationResult };
  "vcs.skip": { need: "owner"; params: CheckoutParams; result: OperationResult };
  "vcs.refs": { need: "owner"; params: CheckoutParams; result: RefList };
  "vcs.switch": { need: "owner"; params: SwitchParams; result: Empty };
  "vcs.branchCreate": { need: "owner"; params: BranchCreateParams; result: Empty };
  "vcs.branchRename": { need: "owner"; params: BranchRenameParams; result: Empty };
  "vcs.branchDelete": { need: "owner"; params: BranchDeleteParams; result: BranchDeleted };
  "vcs.cherryPick": { need: "owner"; params: CommitsParams; result: OperationResult };
  "vcs.revertCommit": { need: "owner"; params: CommitsParams; result: OperationResult };
  "vcs.reset": { need: "owner"; params: ResetParams; result: Empty };
  "vcs.resetPreview": { need: "owner"; params: ResetPreviewParams; result: ResetPreview };
  "vcs.integrate": { need: "owner"; params: IntegrateParams; result: OperationResult };
  "vcs.rebase": { need: "owner"; params: RebaseParams; result: OperationResult };
  "vcs.tagCreate": { need: "owner"; params: TagCreateParams; result: Empty };
  "vcs.tagPush": { need: "owner"; params: TagParams; result: GitOutput };
  "vcs.tagDelete": { need: "owner"; params: TagDeleteParams; result: TagDeleted };
  "vcs.tagRestore": { need: "owner"; params: TagRestoreParams; result: Empty };
  "vcs.stashes": { need: "owner"; params: CheckoutParams; result: StashList };
  "vcs.stash": { need: "owner"; params: StashParams; result: Empty };
  "vcs.unstash": { need: "owner"; params: StashIDParams; result: OperationResult };
  "vcs.stashBranch": { need: "owner"; params: StashBranchParams; result: OperationResult };
  "vcs.bisect": { need: "owner"; params: CheckoutParams; result: BisectState };
  "vcs.bisectStart": { need: "owner"; params: BisectStartParams; result: BisectState };
  "vcs.bisectMark": { need: "owner"; params: BisectMarkParams; result: BisectState };
  "vcs.stashDrop": { need: "owner"; params: StashIDParams; result: StashDropped };
  "vcs.stashRestore": { need: "owner"; params: StashRestoreParams; result: Empty };
  "vcs.shelves": { need: "owner"; params: CheckoutParams; result: ShelfList };
  "vcs.shelve": { need: "owner"; params: ShelveParams; result: Shelf };
  "vcs.unshelve": { need: "owner"; params: ShelfIDParams; result: UnshelveResult };
  "vcs.shelfDiff": { need: "owner"; params: ShelfIDParams; result: DiffResult };
  "vcs.shelfDrop": { need: "owner"; params: ShelfIDParams; result: Empty };
  "review.comments": { need: "owner"; params: CheckoutParams; result: ReviewCommentList };
  "review.addComment": { need: "owner"; params: AddCommentParams; result: ReviewCommentList };
  "review.editComment": { need: "owner"; params: EditCommentParams; result: ReviewCommentList };
  "review.deleteComments": { need: "owner"; params: DeleteCommentsParams; result: ReviewCommentList };
  "review.markSent": { need: "owner"; params: MarkSentParams; result: ReviewCommentList };
  "review.resolveComments": { need: "owner"; params: ResolveCommentsParams; result: ReviewCommentList };
  "lsp.sync": { need: "owner"; params: LSPSyncParams; result: LSPSyncResult };
  "lsp.close": { need: "owner"; params: PathParams; result: Empty };
  "lsp.hover": { need: "owner"; params: LSPPositionParams; result: LSPHover };
  "lsp.definition": { need: "owner"; params: LSPPositionParams; result: LSPLocations };
  "lsp.external": { need: "owner"; params: LSPExternalParams; result: LSPExternalFile };
  "lsp.references": { need: "owner"; params: LSPPositionParams; result: LSPLocations };
  "lsp.implementation": { need: "owner"; params: LSPPositionParams; result: LSPLocations };
  "lsp.typeDefinition": { need: "owner"; params: LSPPositionParams; result: LSPLocations };
  "lsp.hierarchy": { need: "owner"; params: LSPHierarchyParams; result: LSPHierarchy };
  "lsp.codeActions": { need: "owner"; params: LSPRangeParams; result: LSPActions };
  "lsp.prepareRename": { need: "owner"; params: LSPPositionParams; result: LSPPrepareRename };
  "lsp.rename": { need: "owner"; params: LSPRenameParams; result: LSPAction };
  "lsp.willMove": { need: "owner"; params: MoveParams; result: LSPAction };
  "lsp.moved": { need: "owner"; params: MoveParams; result: Empty };
  "lsp.signatureHelp": { need: "owner"; params: LSPPositionParams; result: LSPSignatureHelp };
  "lsp.inlayHints": { need: "owner"; params: LSPRangeParams; result: LSPInlayHints };
  "lsp.completion": { need: "owner"; params: LSPPositionParams; result: LSPCompletion };
  "lsp.completionDoc": { need: "owner"; params: LSPCompletionDocParams; result: LSPCompletionDoc };
  "lsp.format": { need: "owner"; params: LSPFormatParams; result: LSPEdits };
  "lsp.folds": { need: "owner"; params: PathParams; result: LSPFolds };
  "lsp.selectionRanges": { need: "owner"; params: LSPPositionParams; result: LSPSelectionRanges };
  "lsp.symbols": { need: "owner"; params: PathParams; result: LSPDocumentSymbols };
  "lsp.workspaceSymbols": { need: "owner"; params: LSPWorkspaceSymbolsParams; result: LSPWorkspaceSymbols };
  "lsp.restart": { need: "owner"; params: LSPRestartParams; result: Empty };
  "checks.allow": { need: "owner"; params: CheckAllowParams; result: Empty };
  "checks.run": { need: "owner"; params: CheckoutParams; result: Empty };
  "team.results": { need: "owner"; params: IDParams; result: ResultList };
  "team.roles.list": { need: "owner"; params: Empty; result: RoleList };
  "team.roles.save": { need: "owner"; params: AgentRole; result: RoleList };
  "team.roles.delete": { need: "owner"; params: IDParams; result: RoleList };
  "team.approveSpawn": { need: "owner"; params: ApproveSpawnParams; result: Empty };
  "team.setSpawnAsk": { need: "owner"; params: SpawnAskParams; result: Project };
  "usage.setStatusLine": { need: "owner"; params: UsageSetParams; result: Usage };
  "devices.rename": { need: "owner"; params: RenameParams; result: Empty };
  "devices.setRole": { need: "owner"; params: SetRoleParams; result: Empty };
  "devices.confirm": { need: "owner"; params: ConfirmParams; result: Empty };
  "devices.revoke": { need: "owner"; params: IDParams; result: RevokeResult };
  "devices.startPairing": { need: "owner"; params: StartPairingParams; result: PairingLink };
  "devices.verify": { need: "owner"; params: VerifyParams; result: Empty };
  "devices.keys": { need: "owner"; params: IDParams; result: DeviceKeys };
  "devices.grantChallenge": { need: "owner"; params: GrantChallengeParams; result: GrantChallenge };
  "devices.audit": { need: "owner"; params: AuditParams; result: AuditList };
  "devices.auditDownload": { need: "owner"; params: Empty; result: StreamResult };
  "devices.setEmailPairing": { need: "owner"; params: EmailPairingParams; result: Empty };
  "remote.get": { need: "owner"; params: Empty; result: RemoteState };
  "remote.set": { need: "owner"; params: RemoteSetParams; result: RemoteState };
  "remote.retry": { need: "owner"; params: Empty; result: Empty };
  "remote.desktops": { need: "owner"; params: Empty; result: DesktopList };
  "remote.removeDesktop": { need: "owner"; params: RemoveDesktopParams; result: RemovedDesktop };
  "remote.joinCode": { need: "owner"; params: Empty; result: JoinCode };
  "remote.deleteAccount": { need: "owner"; params: DeleteAccountParams; result: AccountDeleted };
  "settings.get": { need: "owner"; params: Empty; result: Settings };
  "settings.set": { need: "owner"; params: SettingsPatch; result: Settings };
  "settings.setModel": { need: "owner"; params: ModelParams; result: Project };
  "settings.setProvider": { need: "owner"; params: ProviderParams; result: Project };
  "state.notices": { need: "owner"; params: Empty; result: StateNoticeList };
  "state.dismiss": { need: "owner"; params: StateNoticeParams; result: Empty };
  "state.reveal": { need: "owner"; params: StateNoticeParams; result: Empty };
  "templates.list": { need: "owner"; params: Empty; result: LiveTemplates };
  "templates.set": { need: "owner"; params: LiveTemplates; result: LiveTemplates };
  "keys.list": { need: "owner"; params: Empty; result: KeyList };
  "keys.set": { need: "owner"; params: KeySetParams; result: KeyList };
  "keys.remove": { need: "owner"; params: KeyParams; result: KeyList };
  "providers.list": { need: "owner"; params: Empty; result: ProviderList };
  "providers.set": { need: "owner"; params: ProviderSetParams; result: ProviderList };
  "providers.remove": { need: "owner"; params: IDParams; result: ProviderList };
  "providers.test": { need: "owner"; params: IDParams; result: Empty };
  "providers.models": { need: "owner"; params: IDParams; result: ProviderModels };
  "providers.status": { need: "owner"; params: IDParams; result: ProviderStatus };
  "providers.pull": { need: "owner"; params: IDParams; result: Empty };
  "providers.cancelPull": { need: "owner"; params: IDParams; result: Empty };
  "claude.status": { need: "owner"; params: ClaudeStatusParams; result: ClaudeStatus };
  "host.status": { need: "owner"; params: Empty; result: HostStatus };
  "host.updateStatus": { need: "owner"; params: Empty; result: UpdateStatus };
  "host.checkUpdate": { need: "owner"; params: Empty; result: UpdateStatus };
  "host.install": { need: "owner"; params: InstallParams; result: UpdateStatus };
  "host.restart": { need: "owner"; params: RestartParams; result: UpdateStatus };
  "host.quit": { need: "owner"; params: Empty; result: Empty };
  "host.autostart": { need: "owner"; params: Empty; result: Autostart };
  "host.setAutostart": { need: "owner"; params: AutostartParams; result: Autostart };
  "host.logs": { need: "owner"; params: Empty; result: LogTail };
  "host.logsDownload": { need: "owner"; params: Empty; result: StreamResult };
  "host.doctor": { need: "owner"; params: Empty; result: DoctorReport };
}
export type MethodName = keyof Methods;
export type Params<M extends MethodName> = Methods[M]["params"];
export type Result<M extends MethodName> = Methods[M]["result"];

// The least role each method needs, and the methods that run in order.
export const NEEDS: { readonly [M in MethodName]: Methods[M]["need"] } = {
  "hello": "watch",
  "events.want": "watch",
  "projects.list": "watch",
  "files.tree": "watch",
  "files.read": "watch",
  "files.search": "watch",
  "files.names": "watch",
  "files.find": "watch",
  "files.todos": "watch",
  "history.list": "watch",
  "history.folder": "watch",
  "history.read": "watch",
  "term.list": "watch",
  "term.attach": "watch",
  "runs.list": "watch",
  "sessions.list": "watch",
  "limits.get": "watch",
  "sessions.stats": "watch",
  "requests.list": "watch",
  "vcs.repos": "watch",
  "vcs.status": "watch",
  "vcs.diff": "watch",
  "vcs.log": "watch",
  "vcs.show": "watch",
  "vcs.compareBranches": "watch",
  "vcs.worktreeDiff": "watch",
  "vcs.branchSummary": "watch",
  "vcs.patch": "watch",
  "vcs.blame": "watch",
  "vcs.lineLog": "watch",
  "vcs.fileAt": "watch",
  "vcs.branches": "watch",
  "lsp.status": "watch",
  "checks.get": "watch",
  "checks.output": "watch",
  "team.tree": "watch",
  "usage.get": "watch",
  "devices.list": "watch",
  "push.status": "watch",
  "push.subscribe": "watch",
  "push.unsubscribe": "watch",
  "push.set": "watch",
  "push.test": "watch",
  "push.showing": "watch",
  "app.whatsNew": "watch",
  "projects.open": "owner",
  "files.browse": "owner",
  "projects.rename": "owner",
  "projects.close": "owner",
  "projects.closed": "owner",
  "projects.setPullMode": "owner",
  "projects.setFormatOnSave": "owner",
  "projects.setRerunOnSave": "owner",
  "files.write": "owner",
  "files.watch": "owner",
  "files.create": "owner",
  "files.rename": "owner",
  "files.copy": "owner",
  "files.compareFolders": "owner",
  "files.delete": "owner",
  "files.download": "owner",
  "files.reveal": "owner",
  "files.upload": "owner",
  "files.replacePreview": "owner",
  "files.replace": "owner",
  "history.restore": "owner",
  "term.open": "owner",
  "term.input": "owner",
  "term.resize": "owner",
  "term.rename": "owner",
  "term.close": "owner",
  "runs.save": "owner",
  "runs.delete": "owner",
  "runs.start": "owner",
  "runs.told": "owner",
  "debug.start": "owner",
  "debug.stop": "owner",
  "debug.continue": "owner",
  "debug.next": "owner",
  "debug.stepIn": "owner",
  "debug.stepOut": "owner",
  "debug.pause": "owner",
  "debug.runTo": "owner",
  "debug.threads": "owner",
  "debug.startTest": "owner",
  "debug.adapters": "owner",
  "tests.start": "owner",
  "tests.startOne": "owner",
  "tests.stop": "owner",
  "tests.status": "owner",
  "tests.output": "owner",
  "tests.history": "owner",
  "tests.coverage": "owner",
  "debug.evaluate": "owner",
  "debug.stack": "owner",
  "debug.scopes": "owner",
  "debug.setVariable": "owner",
  "debug.variables": "owner",
  "debug.status": "owner",
  "debug.breakpoints": "owner",
  "debug.setBreakpoints": "owner",
  "sessions.start": "owner",
  "sessions.preview": "owner",
  "sessions.resume": "owner",
  "sessions.listEarlier": "owner",
  "sessions.search": "owner",
  "sessions.transcript": "owner",
  "sessions.turns": "owner",
  "sessions.rename": "owner",
  "sessions.pin": "owner",
  "sessions.queue": "owner",
  "sessions.restart": "owner",
  "sessions.moveTo": "owner",
  "sessions.end": "owner",
  "sessions.attachImage": "owner",
  "requests.answer": "owner",
  "vcs.applyPatch": "owner",
  "vcs.stage": "owner",
  "vcs.revert": "owner",
  "vcs.unstage": "owner",
  "vcs.hunk": "owner",
  "vcs.undoHunk": "owner",
  "vcs.commit": "owner",
  "vcs.lastCommit": "owner",
  "vcs.init": "owner",
  "vcs.unlock": "owner",
  "vcs.fetch": "owner",
  "vcs.pull": "owner",
  "vcs.pushPlan": "owner",
  "vcs.push": "owner",
  "vcs.worktrees.list": "owner",
  "vcs.worktrees.create": "owner",
  "vcs.worktrees.remove": "owner",
  "vcs.worktrees.ignored": "owner",
  "vcs.worktrees.prune": "owner",
  "vcs.mergePreview": "owner",
  "vcs.merge": "owner",
  "vcs.conflicts": "owner",
  "vcs.resolve": "owner",
  "vcs.abort": "owner",
  "vcs.continue": "owner",
  "vcs.skip": "owner",
  "vcs.refs": "owner",
  "vcs.switch": "owner",
  "vcs.branchCreate": "owner",
  "vcs.branchRename": "owner",
  "vcs.branchDelete": "owner",
  "vcs.cherryPick": "owner",
  "vcs.revertCommit": "owner",
  "vcs.reset": "owner",
  "vcs.resetPreview": "owner",
  "vcs.integrate": "owner",
  "vcs.rebase": "owner",
  "vcs.tagCreate": "owner",
  "vcs.tagPush": "owner",
  "vcs.tagDelete": "owner",
  "vcs.tagRestore": "owner",
  "vcs.stashes": "owner",
  "vcs.stash": "owner",
  "vcs.unstash": "owner",
  "vcs.stashBranch": "owner",
  "vcs.bisect": "owner",
  "vcs.bisectStart": "owner",
  "vcs.bisectMark": "owner",
  "vcs.stashDrop": "owner",
  "vcs.stashRestore": "owner",
  "vcs.shelves": "owner",
  "vcs.shelve": "owner",
  "vcs.unshelve": "owner",
  "vcs.shelfDiff": "owner",
  "vcs.shelfDrop": "owner",
  "review.comments": "owner",
  "review.addComment": "owner",
  "review.editComment": "owner",
  "review.deleteComments": "owner",
  "review.markSent": "owner",
  "review.resolveComments": "owner",
  "lsp.sync": "owner",
  "lsp.close": "owner",
  "lsp.hover": "owner",
  "lsp.definition": "owner",
  "lsp.external": "owner",
  "lsp.references": "owner",
  "lsp.implementation": "owner",
  "lsp.typeDefinition": "owner",
  "lsp.hierarchy": "owner",
  "lsp.codeActions": "owner",
  "lsp.prepareRename": "owner",
  "lsp.rename": "owner",
  "lsp.willMove": "owner",
  "lsp.moved": "owner",
  "lsp.signatureHelp": "owner",
  "lsp.inlayHints": "owner",
  "lsp.completion": "owner",
  "lsp.completionDoc": "owner",
  "lsp.format": "owner",
  "lsp.folds": "owner",
  "lsp.selectionRanges": "owner",
  "lsp.symbols": "owner",
  "lsp.workspaceSymbols": "owner",
  "lsp.restart": "owner",
  "checks.allow": "owner",
  "checks.run": "owner",
  "team.results": "owner",
  "team.roles.list": "owner",
  "team.roles.save": "owner",
  "team.roles.delete": "owner",
  "team.approveSpawn": "owner",
  "team.setSpawnAsk": "owner",
  "usage.setStatusLine": "owner",
  "devices.rename": "owner",
  "devices.setRole": "owner",
  "devices.confirm": "owner",
  "devices.revoke": "owner",
  "devices.startPairing": "owner",
  "devices.verify": "owner",
  "devices.keys": "owner",
  "devices.grantChallenge": "owner",
  "devices.audit": "owner",
  "devices.auditDownload": "owner",
  "devices.setEmailPairing": "owner",
  "remote.get": "owner",
  "remote.set": "owner",
  "remote.retry": "owner",
  "remote.desktops": "owner",
  "remote.removeDesktop": "owner",
  "remote.joinCode": "owner",
  "remote.deleteAccount": "owner",
  "settings.get": "owner",
  "settings.set": "owner",
  "settings.setModel": "owner",
  "settings.setProvider": "owner",
  "state.notices": "owner",
  "state.dismiss": "owner",
  "state.reveal": "owner",
  "templates.list": "owner",
  "templates.set": "owner",
  "keys.list": "owner",
  "keys.set": "owner",
  "keys.remove": "owner",
  "providers.list": "owner",
  "providers.set": "owner",
  "providers.remove": "owner",
  "providers.test": "owner",
  "providers.models": "owner",
  "providers.status": "owner",
  "providers.pull": "owner",
  "providers.cancelPull": "owner",
  "claude.status": "owner",
  "host.status": "owner",
  "host.updateStatus": "owner",
  "host.checkUpdate": "owner",
  "host.install": "owner",
  "host.restart": "owner",
  "host.quit": "owner",
  "host.autostart": "owner",
  "host.setAutostart": "owner",
  "host.logs": "owner",
  "host.logsDownload": "owner",
  "host.doctor": "owner",
};
export const ORDERED: readonly MethodName[] = ["term.input", "term.resize", "lsp.sync", "lsp.close"];

export interface Events {
  "host.notice": Notice;
  "host.update": UpdateStatus;
  "settings.changed": Settings;
  "templates.changed": Empty;
  "providers.changed": ProviderList;
  "provider.status": ProviderStatus;
  "files.changed": FilesChanged;
  "vcs.changed": CheckoutParams;
  "vcs.repos": ProjectParams;
  "review.changed": CheckoutParams;
  "check.changed": CheckRun;
  "term.renamed": Terminal;
  "term.resized": TermResized;
  "session.changed": Session;
  "session.exited": SessionExited;
  "request.opened": PendingRequest;
  "request.changed": PendingRequest;
  "limits.changed": Limits;
  "usage.changed": Usage;
  "team.changed": TeamState;
  "lsp.status": LSPServer;
  "lsp.diagnostics": LSPFileDiagnostics;
  "runs.changed": ProjectParams;
  "debug.state": DebugState;
  "debug.breakpointsChanged": ProjectParams;
  "tests.changed": TestSummary;
  "device.changed": Device;
}
export type EventName = keyof Events;
export type EventData<E extends EventName> = Events[E];

// The reader of each method's result and each event's data, where the record
// has one.
export const RESULT_READERS: { readonly [M in MethodName]?: (v: unknown) => Result<M> } = {
  "hello": (v) => readHelloResult(v),
  "events.want": (v) => readEmpty(v),
  "projects.list": (v) => readProjectList(v),
  "files.tree": (v) => readTreeResult(v),
  "files.read": (v) => readReadResult(v),
  "files.search": (v) => readStreamResult(v),
  "files.names": (v) => readNamesResult(v),
  "files.find": (v) => readStreamResult(v),
  "files.todos": (v) => readStreamResult(v),
  "history.list": (v) => readHistoryList(v),
  "history.folder": (v) => readHistoryFolder(v),
  "history.read": (v) => readReadResult(v),
  "term.list": (v) => readTermList(v),
  "term.attach": (v) => readTermAttachResult(v),
  "sessions.list": (v) => readSessionList(v),
  "limits.get": (v) => readLimits(v),
  "sessions.stats": (v) => readSessionStatsList(v),
  "requests.list": (v) => readRequestList(v),
  "vcs.repos": (v) => readRepoList(v),
  "vcs.status": (v) => readStatusResult(v),
  "vcs.diff": (v) => readDiffResult(v),
  "vcs.log": (v) => readLogResult(v),
  "vcs.show": (v) => readCommitDetail(v),
  "vcs.compareBranches": (v) => readCompareBranchesResult(v),
  "vcs.worktreeDiff": (v) => readWorktreeDiff(v),
  "vcs.branchSummary": (v) => readBranchSummary(v),
  "vcs.patch": (v) => readDiffResult(v),
  "vcs.blame": (v) => readBlameResult(v),
  "vcs.lineLog": (v) => readLineLogResult(v),
  "vcs.fileAt": (v) => readFileAtResult(v),
  "vcs.branches": (v) => readBranchList(v),
  "lsp.status": (v) => readLSPStatusResult(v),
  "checks.get": (v) => readChecksState(v),
  "checks.output": (v) => readCheckOutput(v),
  "team.tree": (v) => readTeamState(v),
  "usage.get": (v) => readUsage(v),
  "push.subscribe": (v) => readEmpty(v),
  "push.unsubscribe": (v) => readEmpty(v),
  "push.set": (v) => readEmpty(v),
  "push.test": (v) => readEmpty(v),
  "push.showing": (v) => readEmpty(v),
  "app.whatsNew": (v) => readWhatsNew(v),
  "projects.open": (v) => readProject(v),
  "files.browse": (v) => readBrowseResult(v),
  "projects.rename": (v) => readProject(v),
  "projects.close": (v) => readEmpty(v),
  "projects.closed": (v) => readProjectList(v),
  "projects.setPullMode": (v) => readProject(v),
  "projects.setFormatOnSave": (v) => readProject(v),
  "projects.setRerunOnSave": (v) => readProject(v),
  "files.write": (v) => readStreamResult(v),
  "files.watch": (v) => readEmpty(v),
  "files.create": (v) => readEmpty(v),
  "files.rename": (v) => readEmpty(v),
  "files.copy": (v) => readEmpty(v),
  "files.compareFolders": (v) => readFolderDiff(v),
  "files.delete": (v) => readEmpty(v),
  "files.download": (v) => readReadResult(v),
  "files.reveal": (v) => readEmpty(v),
  "files.upload": (v) => readStreamResult(v),
  "files.replacePreview": (v) => readReplacePreview(v),
  "files.replace": (v) => readReplaceResult(v),
  "history.restore": (v) => readEmpty(v),
  "term.open": (v) => readTerminal(v),
  "term.input": (v) => readEmpty(v),
  "term.resize": (v) => readEmpty(v),
  "term.rename": (v) => readTerminal(v),
  "term.close": (v) => readEmpty(v),
  "runs.delete": (v) => readEmpty(v),
  "runs.start": (v) => readTerminal(v),
  "runs.told": (v) => readEmpty(v),
  "debug.stop": (v) => readEmpty(v),
  "debug.continue": (v) => readEmpty(v),
  "debug.next": (v) => readEmpty(v),
  "debug.stepIn": (v) => readEmpty(v),
  "debug.stepOut": (v) => readEmpty(v),
  "debug.pause": (v) => readEmpty(v),
  "debug.runTo": (v) => readEmpty(v),
  "tests.stop": (v) => readEmpty(v),
  "sessions.start": (v) => readSession(v),
  "sessions.preview": (v) => readSessionPreview(v),
  "sessions.resume": (v) => readSession(v),
  "sessions.listEarlier": (v) => readEarlierList(v),
  "sessions.search": (v) => readSessionSearchResult(v),
  "sessions.transcript": (v) => readTranscriptResult(v),
  "sessions.turns": (v) => readTurnsPage(v),
  "sessions.rename": (v) => readSession(v),
  "sessions.pin": (v) => readSession(v),
  "sessions.queue": (v) => readSession(v),
  "sessions.restart": (v) => readSession(v),
  "sessions.moveTo": (v) => readSession(v),
  "sessions.end": (v) => readEmpty(v),
  "sessions.attachImage": (v) => readAttachImageResult(v),
  "requests.answer": (v) => readPendingRequest(v),
  "vcs.applyPatch": (v) => readApplyPatchResult(v),
  "vcs.stage": (v) => readEmpty(v),
  "vcs.revert": (v) => readEmpty(v),
  "vcs.unstage": (v) => readEmpty(v),
  "vcs.hunk": (v) => readEmpty(v),
  "vcs.undoHunk": (v) => readEmpty(v),
  "vcs.commit": (v) => readCommitResult(v),
  "vcs.lastCommit": (v) => readLastCommit(v),
  "vcs.init": (v) => readEmpty(v),
  "vcs.unlock": (v) => readEmpty(v),
  "vcs.fetch": (v) => readGitOutput(v),
  "vcs.pull": (v) => readPullResult(v),
  "vcs.pushPlan": (v) => readPushPlan(v),
  "vcs.push": (v) => readGitOutput(v),
  "vcs.worktrees.list": (v) => readWorktreeList(v),
  "vcs.worktrees.create": (v) => readWorktree(v),
  "vcs.worktrees.remove": (v) => readEmpty(v),
  "vcs.worktrees.ignored": (v) => readIgnoredFiles(v),
  "vcs.worktrees.prune": (v) => readPruneResult(v),
  "vcs.mergePreview": (v) => readMergeState(v),
  "vcs.merge": (v) => readMergeResult(v),
  "vcs.conflicts": (v) => readConflictList(v),
  "vcs.resolve": (v) => readEmpty(v),
  "vcs.abort": (v) => readEmpty(v),
  "vcs.continue": (v) => readOperationResult(v),
  "vcs.skip": (v) => readOperationResult(v),
  "vcs.refs": (v) => readRefList(v),
  "vcs.switch": (v) => readEmpty(v),
  "vcs.branchCreate": (v) => readEmpty(v),
  "vcs.branchRename": (v) => readEmpty(v),
  "vcs.branchDelete": (v) => readBranchDeleted(v),
  "vcs.cherryPick": (v) => readOperationResult(v),
  "vcs.revertCommit": (v) => readOperationResult(v),
  "vcs.reset": (v) => readEmpty(v),
  "vcs.resetPreview": (v) => readResetPreview(v),
  "vcs.integrate": (v) => readOperationResult(v),
  "vcs.rebase": (v) => readOperationResult(v),
  "vcs.tagCreate": (v) => readEmpty(v),
  "vcs.tagPush": (v) => readGitOutput(v),
  "vcs.tagDelete": (v) => readTagDeleted(v),
  "vcs.tagRestore": (v) => readEmpty(v),
  "vcs.stashes": (v) => readStashList(v),
  "vcs.stash": (v) => readEmpty(v),
  "vcs.unstash": (v) => readOperationResult(v),
  "vcs.stashBranch": (v) => readOperationResult(v),
  "vcs.bisect": (v) => readBisectState(v),
  "vcs.bisectStart": (v) => readBisectState(v),
  "vcs.bisectMark": (v) => readBisectState(v),
  "vcs.stashDrop": (v) => readStashDropped(v),
  "vcs.stashRestore": (v) => readEmpty(v),
  "vcs.shelves": (v) => readShelfList(v),
  "vcs.shelve": (v) => readShelf(v),
  "vcs.unshelve": (v) => readUnshelveResult(v),
  "vcs.shelfDiff": (v) => readDiffResult(v),
  "vcs.shelfDrop": (v) => readEmpty(v),
  "review.comments": (v) => readReviewCommentList(v),
  "review.addComment": (v) => readReviewCommentList(v),
  "review.editComment": (v) => readReviewCommentList(v),
  "review.deleteComments": (v) => readReviewCommentList(v),
  "review.markSent": (v) => readReviewCommentList(v),
  "review.resolveComments": (v) => readReviewCommentList(v),
  "lsp.sync": (v) => readLSPSyncResult(v),
  "lsp.close": (v) => readEmpty(v),
  "lsp.hover": (v) => readLSPHover(v),
  "lsp.definition": (v) => readLSPLocations(v),
  "lsp.external": (v) => readLSPExternalFile(v),
  "lsp.references": (v) => readLSPLocations(v),
  "lsp.implementation": (v) => readLSPLocations(v),
  "lsp.typeDefinition": (v) => readLSPLocations(v),
  "lsp.hierarchy": (v) => readLSPHierarchy(v),
  "lsp.codeActions": (v) => readLSPActions(v),
  "lsp.prepareRename": (v) => readLSPPrepareRename(v),
  "lsp.rename": (v) => readLSPAction(v),
  "lsp.willMove": (v) => readLSPAction(v),
  "lsp.moved": (v) => readEmpty(v),
  "lsp.signatureHelp": (v) => readLSPSignatureHelp(v),
  "lsp.inlayHints": (v) => readLSPInlayHints(v),
  "lsp.completion": (v) => readLSPCompletion(v),
  "lsp.completionDoc": (v) => readLSPCompletionDoc(v),
  "lsp.format": (v) => readLSPEdits(v),
  "lsp.folds": (v) => readLSPFolds(v),
  "lsp.selectionRanges": (v) => readLSPSelectionRanges(v),
  "lsp.symbols": (v) => readLSPDocumentSymbols(v),
  "lsp.workspaceSymbols": (v) => readLSPWorkspaceSymbols(v),
  "lsp.restart": (v) => readEmpty(v),
  "checks.allow": (v) => readEmpty(v),
  "checks.run": (v) => readEmpty(v),
  "team.results": (v) => readResultList(v),
  "team.roles.list": (v) => readRoleList(v),
  "team.roles.save": (v) => readRoleList(v),
  "team.roles.delete": (v) => readRoleList(v),
  "team.approveSpawn": (v) => readEmpty(v),
  "team.setSpawnAsk": (v) => readProject(v),
  "usage.setStatusLine": (v) => readUsage(v),
  "devices.rename": (v) => readEmpty(v),
  "devices.setRole": (v) => readEmpty(v),
  "devices.confirm": (v) => readEmpty(v),
  "devices.verify": (v) => readEmpty(v),
  "devices.auditDownload": (v) => readStreamResult(v),
  "devices.setEmailPairing": (v) => readEmpty(v),
  "remote.retry": (v) => readEmpty(v),
  "settings.get": (v) => readSettings(v),
  "settings.set": (v) => readSettings(v),
  "settings.setModel": (v) => readProject(v),
  "settings.setProvider": (v) => readProject(v),
  "state.notices": (v) => readStateNoticeList(v),
  "state.dismiss": (v) => readEmpty(v),
  "state.reveal": (v) => readEmpty(v),
  "templates.list": (v) => readLiveTemplates(v),
  "templates.set": (v) => readLiveTemplates(v),
  "keys.list": (v) => readKeyList(v),
  "keys.set": (v) => readKeyList(v),
  "keys.remove": (v) => readKeyList(v),
  "providers.list": (v) => readProviderList(v),
  "providers.set": (v) => readProviderList(v),
  "providers.remove": (v) => readProviderList(v),
  "providers.test": (v) => readEmpty(v),
  "providers.models": (v) => readProviderModels(v),
  "providers.status": (v) => readProviderStatus(v),
  "providers.pull": (v) => readEmpty(v),
  "providers.cancelPull": (v) => readEmpty(v),
  "claude.status": (v) => readClaudeStatus(v),
  "host.quit": (v) => readEmpty(v),
  "host.autostart": (v) => readAutostart(v),
  "host.setAutostart": (v) => readAutostart(v),
  "host.logsDownload": (v) => readStreamResult(v),
};
export const EVENT_READERS: { readonly [E in EventName]?: (v: unknown) => EventData<E> } = {
  "host.notice": (v) => readNotice(v),
  "settings.changed": (v) => readSettings(v),
  "templates.changed": (v) => readEmpty(v),
  "providers.changed": (v) => readProviderList(v),
  "provider.status": (v) => readProviderStatus(v),
  "files.changed": (v) => readFilesChanged(v),
  "vcs.changed": (v) => readCheckoutParams(v),
  "vcs.repos": (v) => readProjectParams(v),
  "review.changed": (v) => readCheckoutParams(v),
  "check.changed": (v) => readCheckRun(v),
  "term.renamed": (v) => readTerminal(v),
  "term.resized": (v) => readTermResized(v),
  "session.changed": (v) => readSession(v),
  "session.exited": (v) => readSessionExited(v),
  "request.opened": (v) => readPendingRequest(v),
  "request.changed": (v) => readPendingRequest(v),
  "limits.changed": (v) => readLimits(v),
  "usage.changed": (v) => readUsage(v),
  "team.changed": (v) => readTeamState(v),
  "lsp.status": (v) => readLSPServer(v),
  "lsp.diagnostics": (v) => readLSPFileDiagnostics(v),
  "runs.changed": (v) => readProjectParams(v),
  "debug.breakpointsChanged": (v) => readProjectParams(v),
};
