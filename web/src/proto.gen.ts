// Generated from src/proto/methods.tbl and the records it names; edit those, not this file.
/* eslint-disable */

import * as J from "./proto.read";

// The protocol the hello speaks: the major the host accepts, and the feature
// level this client was built against.
export const PROTOCOL_MAJOR = 1;
export const PROTOCOL_MINOR = 20;

// Records.
export interface AccountDeleted {
  desktops: number;
}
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
export interface AuditEntry {
  time: string;
  deviceId?: string;
  action: string;
  target?: string;
  outcome: string;
  count?: number;
}
export interface AuditList {
  entries: AuditEntry[];
}
export interface AuditParams {
  action?: string;
  deviceId?: string;
  limit?: number;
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
export interface ConfirmParams {
  id: string;
  fingerprint: string;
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
export interface CoverSpan {
  from: number;
  to: number;
  state: string;
}
export interface Coverage {
  files: FileCoverage[];
  unread?: string;
  cut?: boolean;
}
export interface CreateParams extends PathParams {
  kind: string;
  content?: string;
}
export interface DebugAdapters {
  jsDebug?: string;
  noJSDebug?: string;
}
export interface DebugBreakpoint {
  line: number;
  condition?: string;
  hits?: string;
  log?: string;
}
export interface DebugBreakpoints {
  files: DebugFileBreakpoints[];
}
export interface DebugEvaluateParams {
  session: string;
  frame: number;
  expression: string;
}
export interface DebugFileBreakpoints {
  path: string;
  breakpoints: DebugBreakpoint[];
  unplaced?: DebugUnplaced[];
}
export interface DebugFrame {
  id: number;
  name: string;
  path?: string;
  source?: string;
  line: number;
  col: number;
}
export interface DebugFrameParams {
  session: string;
  frame: number;
}
export interface DebugRunToParams {
  session: string;
  thread: number;
  path: string;
  line: number;
}
export interface DebugScope {
  name: string;
  ref: number;
}
export interface DebugScopes {
  scopes: DebugScope[];
}
export interface DebugSessionParams {
  session: string;
}
export interface DebugSetBreakpointsParams {
  projectId: string;
  path: string;
  breakpoints: DebugBreakpoint[];
}
export interface DebugSetVariableParams {
  session: string;
  ref: number;
  name: string;
  value: string;
}
export interface DebugSettings {
  jsDebug: string;
}
export interface DebugStack {
  frames: DebugFrame[];
}
export interface DebugStartParams extends CheckoutParams {
  id: string;
  command: string;
  cols: number;
  rows: number;
  replace?: string;
}
export interface DebugStartTestParams extends CheckoutParams {
  dir?: string;
  test?: string;
  id?: string;
  file?: string;
  name?: string[];
  cols: number;
  rows: number;
  replace?: string;
}
export interface DebugStarted {
  session: string;
  terminal: Terminal;
}
export interface DebugState {
  session: string;
  projectId: string;
  checkout?: string;
  run: string;
  state: string;
  thread?: number;
  reason?: string;
  path?: string;
  line?: number;
  error?: string;
  exitCode?: number | null;
}
export interface DebugThread {
  id: number;
  name: string;
}
export interface DebugThreadParams {
  session: string;
  thread: number;
}
export interface DebugThreads {
  threads: DebugThread[];
}
export interface DebugUnplaced {
  line: number;
  message?: string;
}
export interface DebugVariable {
  name: string;
  value: string;
  type?: string;
  ref?: number;
  indexed?: number;
}
export interface DebugVariables {
  variables: DebugVariable[];
}
export interface DebugVariablesParams {
  session: string;
  ref: number;
  start?: number;
  count?: number;
}
export interface DeleteAccountParams {
  confirm: string;
}
export interface DeleteCommentsParams extends CheckoutParams {
  ids: string[];
}
export interface Desktop {
  id: string;
  name: string;
  online: boolean;
  self: boolean;
  lastSeen?: string;
}
export interface DesktopList {
  desktops: Desktop[];
}
export interface Device {
  id: string;
  name: string;
  role: string;
  verifiedAt?: string;
  addedBy: string;
  lastSeen?: string;
  pending?: boolean;
  addedAt: string;
  expiresAt?: string;
  verifiedBy?: string;
  connected?: boolean;
  safetyCode: string[];
  fingerprint: string;
  needsCode?: boolean;
}
export interface DeviceKeys {
  mldsa: string;
  ed25519: string;
}
export interface DeviceList {
  devices: Device[];
  self: string;
  notices: DeviceNotice[];
  emailPairing: boolean;
}
export interface DeviceNotice {
  id: string;
  kind: string;
  deviceId: string;
  device: string;
  by: string;
  at: string;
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
export interface DoctorCheck {
  name: string;
  status: string;
  detail: string;
  fix?: string;
}
export interface DoctorReport {
  version: string;
  os: string;
  arch: string;
  checks: DoctorCheck[];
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
export interface EmailPairingParams {
  on: boolean;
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
export interface EnvVar {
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
export interface FileCoverage {
  path: string;
  package: string;
  covered: number;
  total: number;
  spans: CoverSpan[];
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
export interface GrantChallenge {
  nonce: string;
  passkeyId: string;
}
export interface GrantChallengeParams {
  method: string;
  id?: string;
  role?: string;
}
export interface GrantProof {
  nonce: string;
  authenticatorData: string;
  clientDataJSON: string;
  signature: string;
  mldsaSignature: string;
  ed25519Signature: string;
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
export interface HostStatus {
  version: string;
  os: string;
  arch: string;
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
export interface InstallParams {
  version?: string;
  whenIdle?: boolean;
}
export interface IntegrateParams extends CheckoutParams {
  branch: string;
  rebase?: boolean;
}
export interface JoinCode {
  code: string;
  expiresAt: string;
  qr: string[];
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
export interface LogTail {
  lines: string[];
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
export interface PairingLink {
  url: string;
  expiresAt: string;
  qr: string[];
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
export interface PushDevice {
  id: string;
  name: string;
  kinds: PushKinds;
}
export interface PushKinds {
  waiting: boolean;
  finished: boolean;
  error: boolean;
  helpers?: boolean | null;
  limited?: boolean | null;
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
export interface PushSetParams {
  id: string;
  kinds: PushKinds;
}
export interface PushShowingParams {
  sessions: string[];
  focused?: boolean;
}
export interface PushStatus {
  key: string;
  self: string;
  devices: PushDevice[];
}
export interface PushSubscribeParams {
  endpoint: string;
  kinds: PushKinds;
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
export interface RelayAccount {
  email: string;
  desktops: number;
}
export interface RemoteSetParams {
  enabled: boolean;
  relay?: string;
  join?: string;
  invite?: string;
}
export interface RemoteState {
  enabled: boolean;
  connected: boolean;
  relay: string;
  clientOrigin?: string;
  clientQR?: string[];
  error?: string;
  verify?: RemoteVerify | null;
  local: boolean;
  account?: RelayAccount | null;
  accountError?: string;
}
export interface RemoteVerify {
  url: string;
  matchCode: string;
  expires: string;
}
export interface RemoveDesktopParams {
  id: string;
}
export interface RemovedDesktop {
  left: boolean;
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
export interface RestartParams {
  whenIdle?: boolean;
  cancel?: boolean;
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
export interface RevokeResult {
  removed: Device[];
  others?: Device[];
  warning: string;
  notSaved?: boolean;
}
export interface RoleList {
  roles: AgentRole[];
}
export interface RunConfig {
  id: string;
  name: string;
  command: string;
  folder?: string;
  envFile?: string;
  env?: EnvVar[];
}
export interface RunList {
  runs: RunConfig[];
  unreadable?: string;
}
export interface RunParams extends ProjectParams {
  id: string;
}
export interface RunSaveParams extends ProjectParams {
  run: RunConfig;
}
export interface RunStartParams extends CheckoutParams {
  id: string;
  command: string;
  cols: number;
  rows: number;
  replace?: string;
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
export interface SetRoleParams {
  id: string;
  role: string;
  grant?: GrantProof | null;
  fingerprint?: string;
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
export interface StartPairingParams {
  grant?: GrantProof | null;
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
export interface TestCounts {
  passed: number;
  failed: number;
  skipped: number;
  running: number;
}
export interface TestHistory {
  runs: TestHistoryEntry[];
}
export interface TestHistoryEntry {
  summary: TestSummary;
  config?: string;
  started: string;
  elapsed: number;
  failed: TestRef[];
  moreFailed?: boolean;
  slowest: TestRef[];
}
export interface TestNode {
  id: number;
  parent?: number;
  package: string;
  test?: string;
  name: string;
  state: string;
  elapsed?: number;
}
export interface TestOutput {
  text: string;
  cut?: boolean;
}
export interface TestOutputParams {
  projectId: string;
  run: string;
  node: number;
}
export interface TestPick {
  package: string;
  test?: string;
  name?: string[];
}
export interface TestRef {
  package: string;
  test: string;
  elapsed?: number;
}
export interface TestRunParams {
  projectId: string;
  run: string;
}
export interface TestStartOneParams extends CheckoutParams {
  dir: string;
  test: string;
}
export interface TestStartParams extends CheckoutParams {
  id: string;
  command: string;
  only?: TestPick[];
  coverage?: boolean;
}
export interface TestStarted {
  run: string;
}
export interface TestSummary {
  projectId: string;
  run: string;
  state: string;
  counts: TestCounts;
  title?: string;
  checkout?: string;
  kind?: string;
  exitCode?: number | null;
}
export interface TestTree {
  summary: TestSummary;
  config?: string;
  dir?: string;
  folder: string;
  nodes: TestNode[];
  dirs?: Record<string, string>;
  cut?: boolean;
  coverage?: boolean;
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
export interface UpdateStatus {
  current: string;
  versions: string[];
  latest?: string;
  available: boolean;
  checkedAt?: string;
  phase: string;
  staged?: string;
  error?: string;
  working: number;
  open: number;
  local: boolean;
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
export interface VerifyParams {
  fingerprint: string;
  yes: boolean;
  grant?: GrantProof | null;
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
// written back as the host writes it (see proto.read.ts). A row is the
// record's fresh value (0 where its fields make it) and its fields: the key,
// how it reads and, for a field left out when empty, its empty value.
const INTS: J.Schema["ints"] = [[-9223372036854775808, 9223372036854775807], [0, 4294967295], [-2147483648, 2147483647]];
const CUSTOM: J.Schema["custom"] = [];
const SCHEMA: J.Schema = {
  ints: INTS,
  custom: CUSTOM,
  records: {
    "AccountDeleted": [0, [["desktops", "i0"]]],
    "AgentRole": [0, [["id", "s"], ["name", "s"], ["model", "s", ""], ["provider", "s", ""], ["maySpawn", "b"], ["briefing", "s"]]],
    "ApplyPatchResult": [0, [["files", "*s"]]],
    "AttachImageResult": [0, [["stream", "i1"], ["path", "s"]]],
    "AuditEntry": [0, [["time", "s"], ["deviceId", "s", ""], ["action", "s"], ["target", "s", ""], ["outcome", "s"], ["count", "i0", 0]]],
    "AuditList": [0, [["entries", "*@AuditEntry"]]],
    "Autostart": [0, [["on", "b"], ["local", "b"]]],
    "BisectState": [0, [["active", "b"], ["current", "s", ""], ["bad", "s", ""], ["good", "*s"], ["skipped", "*s"], ["remaining", "i0"], ["firstBad", "s", ""], ["terms", "*s", []]]],
    "BlameRange": [0, [["line", "i0"], ["count", "i0"], ["commit", "i0"]]],
    "BlameResult": [0, [["commits", "*@CommitInfo"], ["ranges", "*@BlameRange"], ["truncated", "b", false]]],
    "BranchDeleted": [0, [["commit", "s"], ["short", "s"]]],
    "BranchList": [0, [["current", "s"], ["branches", "*s"]]],
    "BranchSummary": [0, [["branch", "s"], ["commit", "s"], ["into", "s"], ["intoCommit", "s"], ["total", "i0"], ["commits", "*@CommitInfo"], ["files", "*@FileStat"], ["filesCut", "b", false]]],
    "BrowseResult": [0, [["path", "s"], ["parent", "s", ""], ["folders", "*s"], ["truncated", "b", false]]],
    "Change": [0, [["path", "s"], ["from", "s", ""], ["index", "s"], ["worktree", "s"], ["conflict", "b"]]],
    "CheckDef": [0, [["name", "s"], ["command", "s"]]],
    "CheckOutput": [0, [["text", "s"], ["truncated", "b"]]],
    "CheckRun": [0, [["projectId", "s"], ["commit", "s"], ["name", "s"], ["command", "s"], ["exit", "i0"], ["startedAt", "s"], ["logFile", "s"], ["running", "b", false]]],
    "Checkout": [0, [["path", "s"], ["branch", "s"], ["projectId", "s"], ["dirty", "b"], ["ahead", "i0"], ["behind", "i0"], ["newBranch", "b", false]]],
    "CheckoutParams": [0, [["projectId", "s"], ["repo", "s", ""], ["checkout", "s", ""]]],
    "ChecksState": [0, [["present", "b"], ["problem", "s", ""], ["hash", "s", ""], ["allowed", "b"], ["commit", "s"], ["dirty", "b"], ["checks", "*@CheckDef"], ["runs", "*@CheckRun"]]],
    "ClaudeStatus": [0, [["installed", "b"], ["version", "s", ""], ["signedIn", "?b", null], ["apiKey", "b", false], ["provider", "s", ""], ["needs", "s", ""]]],
    "CommitDetail": [0, [["id", "s"], ["parents", "*s"], ["author", "s"], ["email", "s"], ["date", "s"], ["subject", "s"], ["session", "s", ""], ["body", "s"], ["files", "*@CommitFile"], ["truncated", "b", false]]],
    "CommitFile": [0, [["path", "s"], ["from", "s", ""], ["status", "s"]]],
    "CommitInfo": [0, [["id", "s"], ["parents", "*s"], ["author", "s"], ["email", "s"], ["date", "s"], ["subject", "s"], ["session", "s", ""]]],
    "CommitResult": [0, [["commit", "s"]]],
    "CompareBranchesResult": [0, [["onlyA", "*@CommitInfo"], ["onlyB", "*@CommitInfo"], ["moreA", "b", false], ["moreB", "b", false]]],
    "ConflictFile": [0, [["path", "s"], ["ours", "b"], ["theirs", "b"], ["submodule", "b", false]]],
    "ConflictList": [0, [["files", "*@ConflictFile"]]],
    "ConflictRegion": [0, [["path", "s"], ["line", "i0"], ["ours", "s"], ["theirs", "s"]]],
    "ConversationMatch": [0, [["conversationId", "s"], ["title", "s"], ["updatedAt", "s"], ["sessionId", "s", ""], ["snippets", "*s"]]],
    "CoverSpan": [0, [["from", "i0"], ["to", "i0"], ["state", "s"]]],
    "Coverage": [0, [["files", "*@FileCoverage"], ["unread", "s", ""], ["cut", "b", false]]],
    "DebugAdapters": [0, [["jsDebug", "s", ""], ["noJSDebug", "s", ""]]],
    "DebugBreakpoint": [0, [["line", "i2"], ["condition", "s", ""], ["hits", "s", ""], ["log", "s", ""]]],
    "DebugBreakpoints": [0, [["files", "*@DebugFileBreakpoints"]]],
    "DebugFileBreakpoints": [0, [["path", "s"], ["breakpoints", "*@DebugBreakpoint"], ["unplaced", "*@DebugUnplaced", []]]],
    "DebugFrame": [0, [["id", "i0"], ["name", "s"], ["path", "s", ""], ["source", "s", ""], ["line", "i2"], ["col", "i2"]]],
    "DebugScope": [0, [["name", "s"], ["ref", "i0"]]],
    "DebugScopes": [0, [["scopes", "*@DebugScope"]]],
    "DebugSettings": [0, [["jsDebug", "s"]]],
    "DebugStack": [0, [["frames", "*@DebugFrame"]]],
    "DebugStarted": [0, [["session", "s"], ["terminal", "@Terminal"]]],
    "DebugState": [0, [["session", "s"], ["projectId", "s"], ["checkout", "s", ""], ["run", "s"], ["state", "s"], ["thread", "i0", 0], ["reason", "s", ""], ["path", "s", ""], ["line", "i2", 0], ["error", "s", ""], ["exitCode", "?i2", null]]],
    "DebugThread": [0, [["id", "i0"], ["name", "s"]]],
    "DebugThreads": [0, [["threads", "*@DebugThread"]]],
    "DebugUnplaced": [0, [["line", "i2"], ["message", "s", ""]]],
    "DebugVariable": [0, [["name", "s"], ["value", "s"], ["type", "s", ""], ["ref", "i0", 0], ["indexed", "i0", 0]]],
    "DebugVariables": [0, [["variables", "*@DebugVariable"]]],
    "Desktop": [0, [["id", "s"], ["name", "s"], ["online", "b"], ["self", "b"], ["lastSeen", "s", ""]]],
    "DesktopList": [0, [["desktops", "*@Desktop"]]],
    "Device": [0, [["id", "s"], ["name", "s"], ["role", "s"], ["verifiedAt", "s", ""], ["addedBy", "s"], ["lastSeen", "s", ""], ["pending", "b", false], ["addedAt", "s"], ["expiresAt", "s", ""], ["verifiedBy", "s", ""], ["connected", "b", false], ["safetyCode", "*s"], ["fingerprint", "s"], ["needsCode", "b", false]]],
    "DeviceKeys": [0, [["mldsa", "s"], ["ed25519", "s"]]],
    "DeviceList": [0, [["devices", "*@Device"], ["self", "s"], ["notices", "*@DeviceNotice"], ["emailPairing", "b"]]],
    "DeviceNotice": [0, [["id", "s"], ["kind", "s"], ["deviceId", "s"], ["device", "s"], ["by", "s"], ["at", "s"]]],
    "DiffResult": [0, [["diff", "s"], ["binary", "b"], ["truncated", "b"], ["version", "s", ""]]],
    "DoctorCheck": [0, [["name", "s"], ["status", "s"], ["detail", "s"], ["fix", "s", ""]]],
    "DoctorReport": [0, [["version", "s"], ["os", "s"], ["arch", "s"], ["checks", "*@DoctorCheck"]]],
    "EarlierConversation": [0, [["conversationId", "s"], ["title", "s"], ["updatedAt", "s"]]],
    "EarlierList": [0, [["conversations", "*@EarlierConversation"]]],
    "EditorSettings": [0, [["foldGutter", "b"], ["inlayHints", "b"], ["stickyLines", "b"]]],
    "Empty": [0, []],
    "Entry": [0, [["name", "s"], ["kind", "s"], ["size", "i0"], ["target", "s", ""]]],
    "EnvPair": [0, [["name", "s"], ["value", "s"]]],
    "EnvVar": [0, [["name", "s"], ["value", "s"]]],
    "FileAtResult": [0, [["commit", "s"], ["path", "s"], ["missing", "b", false], ["stream", "i1", 0], ["size", "i0"]]],
    "FileCoverage": [0, [["path", "s"], ["package", "s"], ["covered", "i0"], ["total", "i0"], ["spans", "*@CoverSpan"]]],
    "FileStat": [0, [["path", "s"], ["added", "i0"], ["removed", "i0"], ["binary", "b", false]]],
    "FileWrite": [0, [["path", "s"], ["at", "s"]]],
    "FilesChanged": [0, [["projectId", "s"], ["repo", "s", ""], ["checkout", "s", ""], ["paths", "*s"]]],
    "FolderDiff": [0, [["entries", "*@FolderEntry"], ["skipped", "i0", 0], ["truncated", "b", false]]],
    "FolderEntry": [0, [["path", "s"], ["state", "s"]]],
    "GitOutput": [0, [["output", "s"]]],
    "GrantChallenge": [0, [["nonce", "s"], ["passkeyId", "s"]]],
    "HelloResult": [0, [["major", "i0"], ["minor", "i0"], ["version", "s"], ["role", "s"], ["machine", "s"]]],
    "Helper": [0, [["sessionId", "s"], ["parentId", "s"], ["name", "s"], ["state", "s"], ["finished", "b"], ["readByParent", "b"], ["worktrees", "*s", []]]],
    "HelperResult": [0, [["sessionId", "s"], ["finalMessage", "s"], ["branch", "s"], ["commits", "*s"], ["files", "*s"], ["finishedAt", "s"], ["readByParent", "b"]]],
    "HistoryAuthor": [0, [["kind", "s"], ["name", "s", ""]]],
    "HistoryEntry": [0, [["id", "s"], ["path", "s"], ["at", "s"], ["by", "@HistoryAuthor"], ["size", "i0"], ["restored", "b", false]]],
    "HistoryFile": [0, [["latest", "@HistoryEntry"], ["count", "i0"], ["exists", "b"]]],
    "HistoryFolder": [0, [["files", "*@HistoryFile"]]],
    "HistoryList": [0, [["entries", "*@HistoryEntry"]]],
    "HistorySettings": [0, [["keepDays", "i0"], ["maxMB", "i0"]]],
    "HostStatus": [0, [["version", "s"], ["os", "s"], ["arch", "s"]]],
    "IgnoredFiles": [0, [["count", "i0"], ["bytes", "i0"], ["paths", "*s"], ["more", "b", false]]],
    "JoinCode": [0, [["code", "s"], ["expiresAt", "s"], ["qr", "*s"]]],
    "Key": [0, [["name", "s"], ["projectId", "s"], ["masked", "s"]]],
    "KeyList": [0, [["keys", "*@Key"]]],
    "LSPAction": [0, [["title", "s"], ["kind", "s", ""], ["files", "*@LSPFileEdit"]]],
    "LSPActions": [0, [["actions", "*@LSPAction"]]],
    "LSPCompletion": [0, [["items", "*@LSPCompletionItem"], ["incomplete", "b"], ["list", "i0", 0]]],
    "LSPCompletionDoc": [0, [["doc", "s", ""], ["detail", "s", ""]]],
    "LSPCompletionItem": [0, [["label", "s"], ["detail", "s", ""], ["doc", "s", ""], ["text", "s"], ["edit", "?@LSPTextEdit", null], ["resolve", "i0", 0]]],
    "LSPDiagnostic": [0, [["range", "@LSPRange"], ["severity", "i0"], ["message", "s"], ["source", "s", ""]]],
    "LSPDocumentSymbol": [0, [["name", "s"], ["kind", "s"], ["detail", "s", ""], ["range", "@LSPRange"], ["selection", "@LSPRange"], ["children", "*@LSPDocumentSymbol", []]]],
    "LSPDocumentSymbols": [0, [["symbols", "*@LSPDocumentSymbol"], ["truncated", "b"]]],
    "LSPEdits": [0, [["edits", "*@LSPTextEdit"]]],
    "LSPExternalFile": [0, [["text", "s"]]],
    "LSPFileDiagnostics": [0, [["projectId", "s"], ["repo", "s", ""], ["checkout", "s", ""], ["language", "s"], ["path", "s"], ["diagnostics", "*@LSPDiagnostic"]]],
    "LSPFileEdit": [0, [["path", "s"], ["edits", "*@LSPTextEdit"]]],
    "LSPFold": [0, [["startLine", "i0"], ["endLine", "i0"]]],
    "LSPFolds": [0, [["folds", "*@LSPFold"]]],
    "LSPHierarchy": [0, [["item", "?@LSPHierarchyItem", null], ["items", "*@LSPHierarchyItem"], ["truncated", "b"]]],
    "LSPHierarchyItem": [0, [["name", "s"], ["kind", "s", ""], ["detail", "s", ""], ["location", "@LSPLocation"]]],
    "LSPHover": [0, [["text", "s"], ["range", "?@LSPRange", null]]],
    "LSPInlayHint": [0, [["position", "@LSPPosition"], ["label", "s"], ["kind", "s", ""], ["padLeft", "b", false], ["padRight", "b", false]]],
    "LSPInlayHints": [0, [["hints", "*@LSPInlayHint"]]],
    "LSPLocation": [0, [["path", "s"], ["external", "b"], ["range", "@LSPRange"], ["preview", "s"]]],
    "LSPLocations": [0, [["locations", "*@LSPLocation"], ["truncated", "b"]]],
    "LSPPosition": [0, [["line", "i0"], ["character", "i0"]]],
    "LSPPrepareRename": [0, [["range", "@LSPRange"], ["placeholder", "s"]]],
    "LSPRange": [0, [["start", "@LSPPosition"], ["end", "@LSPPosition"]]],
    "LSPSelectionRanges": [0, [["ranges", "*@LSPRange"]]],
    "LSPServer": [0, [["projectId", "s"], ["repo", "s", ""], ["checkout", "s", ""], ["language", "s"], ["state", "s"], ["server", "s"], ["message", "s", ""]]],
    "LSPSignature": [0, [["label", "s"], ["doc", "s", ""], ["params", "*@LSPSpan"]]],
    "LSPSignatureHelp": [0, [["signatures", "*@LSPSignature"], ["active", "i0"], ["parameter", "i0"]]],
    "LSPSpan": [0, [["start", "i0"], ["end", "i0"]]],
    "LSPStatusResult": [0, [["servers", "*@LSPServer"], ["files", "*@LSPFileDiagnostics"]]],
    "LSPSymbol": [0, [["name", "s"], ["kind", "s"], ["container", "s", ""], ["location", "@LSPLocation"]]],
    "LSPSyncResult": [0, [["server", "@LSPServer"]]],
    "LSPTextEdit": [0, [["range", "@LSPRange"], ["newText", "s"]]],
    "LSPWorkspaceSymbols": [0, [["symbols", "*@LSPSymbol"], ["truncated", "b"]]],
    "LastCommit": [0, [["id", "s"], ["parents", "*s"], ["author", "s"], ["email", "s"], ["date", "s"], ["subject", "s"], ["session", "s", ""], ["message", "s"], ["pushed", "*s"]]],
    "Limits": [0, [["limited", "b"], ["reason", "s", ""], ["resetsAt", "i0", 0]]],
    "LineChange": [0, [["id", "s"], ["parents", "*s"], ["author", "s"], ["email", "s"], ["date", "s"], ["subject", "s"], ["session", "s", ""], ["diff", "s"]]],
    "LineLogResult": [0, [["start", "i0", 0], ["end", "i0", 0], ["uncommitted", "i0", 0], ["renamedFrom", "s", ""], ["commits", "*@LineChange"], ["truncated", "b", false]]],
    "LiveTemplate": [0, [["abbr", "s"], ["language", "s", ""], ["description", "s", ""], ["body", "s"]]],
    "LiveTemplates": [0, [["templates", "*@LiveTemplate"], ["unreadable", "s", ""]]],
    "LocalBranch": [0, [["name", "s"], ["upstream", "s", ""], ["merged", "b"], ["worktree", "s", ""], ["commit", "s", ""]]],
    "LogResult": [0, [["commits", "*@CommitInfo"], ["next", "s", ""]]],
    "LogTail": [0, [["lines", "*s"]]],
    "MergeHurt": [0, [["path", "s"], ["files", "*s"]]],
    "MergeOrder": [0, [["path", "s"], ["clean", "b"], ["breaks", "*@MergeHurt", []]]],
    "MergeResult": [0, [["commit", "s", ""], ["conflicts", "*@ConflictFile", []]]],
    "MergeState": [0, [["branch", "s"], ["commit", "s"], ["subject", "s"], ["into", "s"], ["intoCommit", "s"], ["commits", "i0"], ["files", "i0"], ["added", "i0"], ["removed", "i0"], ["passed", "i0"], ["blocked", "s", ""], ["diff", "s"], ["diffFiles", "*@ReviewFile"], ["diffCut", "b"], ["uncommitted", "s"], ["uncommittedFiles", "*@ReviewFile"], ["uncommittedCut", "b"], ["uncommittedHidden", "s", ""], ["conflicts", "*s", []], ["regions", "*@ConflictRegion", []], ["fastForward", "b", false]]],
    "NamesResult": [0, [["paths", "*s"], ["truncated", "b"]]],
    "Notice": [0, [["kind", "s"], ["message", "s"]]],
    "OperationProgress": [0, [["commit", "s", ""], ["subject", "s", ""], ["step", "i0", 0], ["total", "i0", 0], ["left", "i0"]]],
    "OperationResult": [0, [["conflicts", "*@ConflictFile", []]]],
    "Overlap": [0, [["a", "s"], ["b", "s"], ["files", "*s"], ["conflicts", "*s", []]]],
    "PairingLink": [0, [["url", "s"], ["expiresAt", "s"], ["qr", "*s"]]],
    "PendingRequest": [0, [["id", "s"], ["sessionId", "s"], ["kind", "s"], ["toolName", "s"], ["toolInput", "j"], ["truncated", "b", false], ["openedAt", "s"], ["outcome", "s"]]],
    "Project": [0, [["id", "s"], ["name", "s"], ["root", "s"], ["openedAt", "s"], ["model", "s", ""], ["provider", "s", ""], ["spawnUnasked", "b", false], ["pullMode", "s", ""], ["formatOnSave", "b", false], ["rerunOnSave", "b", false]]],
    "ProjectList": [0, [["projects", "*@Project"]]],
    "ProjectParams": [0, [["projectId", "s"]]],
    "Provider": [0, [["id", "s"], ["name", "s"], ["kind", "s"], ["baseUrl", "s", ""], ["model", "s", ""], ["modelsUrl", "s", ""], ["env", "*@EnvPair", []], ["hasToken", "b", false], ["contextLength", "i0", 0], ["kvCacheType", "s", ""], ["parallel", "i0", 0], ["idleTimeout", "s", ""], ["port", "i0", 0]]],
    "ProviderList": [0, [["providers", "*@Provider"], ["presets", "*@ProviderPreset"]]],
    "ProviderModels": [0, [["models", "*s"]]],
    "ProviderPreset": [0, [["id", "s"], ["name", "s"], ["provider", "@Provider"]]],
    "ProviderStatus": [0, [["id", "s"], ["state", "s", ""], ["vram", "i0", 0], ["reason", "s", ""], ["code", "s", ""], ["warning", "s", ""], ["completed", "i0", 0], ["total", "i0", 0]]],
    "PruneResult": [0, [["pruned", "i0"]]],
    "PullResult": [0, [["output", "s"], ["conflicts", "*@ConflictFile", []]]],
    "PushDevice": [0, [["id", "s"], ["name", "s"], ["kinds", "@PushKinds"]]],
    "PushKinds": [0, [["waiting", "b"], ["finished", "b"], ["error", "b"], ["helpers", "?b", null], ["limited", "?b", null]]],
    "PushPlan": [0, [["branch", "s"], ["remote", "s"], ["target", "s"], ["newBranch", "b", false], ["commits", "*@CommitInfo"], ["more", "b", false], ["replaced", "*@CommitInfo"], ["moreReplaced", "b", false], ["lease", "s", ""]]],
    "PushStatus": [0, [["key", "s"], ["self", "s"], ["devices", "*@PushDevice"]]],
    "ReadResult": [0, [["stream", "i1"], ["version", "s"], ["size", "i0"], ["same", "b", false]]],
    "RefList": [0, [["current", "s"], ["local", "*@LocalBranch"], ["remote", "*s"], ["tags", "*@Tag"], ["moreTags", "b", false]]],
    "RefusedFile": [0, [["path", "s"], ["reason", "s"]]],
    "RelayAccount": [0, [["email", "s"], ["desktops", "i0"]]],
    "RemoteState": [0, [["enabled", "b"], ["connected", "b"], ["relay", "s"], ["clientOrigin", "s", ""], ["clientQR", "*s", []], ["error", "s", ""], ["verify", "?@RemoteVerify", null], ["local", "b"], ["account", "?@RelayAccount", null], ["accountError", "s", ""]]],
    "RemoteVerify": [0, [["url", "s"], ["matchCode", "s"], ["expires", "s"]]],
    "RemovedDesktop": [0, [["left", "b"]]],
    "ReplaceFile": [0, [["path", "s"], ["version", "s"], ["matches", "*@ReplaceMatch"]]],
    "ReplaceMatch": [0, [["line", "i0"], ["col", "i0"], ["before", "s"], ["text", "s"], ["after", "s"], ["with", "s"]]],
    "ReplacePreview": [0, [["files", "*@ReplaceFile"], ["truncated", "b"]]],
    "ReplaceResult": [0, [["replaced", "*@ReplacedFile"], ["refused", "*@RefusedFile"]]],
    "ReplacedFile": [0, [["path", "s"], ["count", "i0"], ["before", "s", ""], ["after", "s", ""]]],
    "Repo": [0, [["path", "s"], ["branch", "s"]]],
    "RepoList": [0, [["repos", "*@Repo"]]],
    "RequestList": [0, [["requests", "*@PendingRequest"]]],
    "ResetPreview": [0, [["branch", "s"], ["commits", "i0"], ["unique", "i0"], ["files", "*s"], ["filesTotal", "i0"]]],
    "ResultList": [0, [["results", "*@HelperResult"]]],
    "ReviewComment": [0, [["id", "s"], ["path", "s"], ["side", "s"], ["line", "i0"], ["endLine", "i0"], ["lines", "*s"], ["body", "s"], ["sentTo", "s", ""], ["sentAt", "s", ""], ["resolved", "b", false]]],
    "ReviewCommentList": [0, [["comments", "*@ReviewComment"]]],
    "ReviewFile": [0, [["path", "s"], ["from", "s", ""], ["rel", "s"], ["added", "i0"], ["removed", "i0"], ["binary", "b", false], ["cut", "b", false], ["generated", "b", false]]],
    "RevokeResult": [0, [["removed", "*@Device"], ["others", "*@Device", []], ["warning", "s"], ["notSaved", "b", false]]],
    "RoleList": [0, [["roles", "*@AgentRole"]]],
    "RunConfig": [0, [["id", "s"], ["name", "s"], ["command", "s"], ["folder", "s", ""], ["envFile", "s", ""], ["env", "*@EnvVar", []]]],
    "RunList": [0, [["runs", "*@RunConfig"], ["unreadable", "s", ""]]],
    "Session": [0, [["id", "s"], ["conversationId", "s"], ["projectId", "s"], ["checkout", "s"], ["name", "s"], ["roleId", "s", ""], ["model", "s", ""], ["provider", "s", ""], ["permissionMode", "s", ""], ["effort", "s", ""], ["forkOf", "s", ""], ["parentId", "s", ""], ["state", "s"], ["waitingFor", "s", ""], ["exitCode", "?i0", null], ["stateSince", "s"], ["tool", "s", ""], ["background", "i0"], ["startedBy", "s"], ["launchId", "s"], ["pid", "i0", 0], ["termId", "s", ""], ["filesTouched", "*s", []], ["writes", "*@FileWrite", []], ["mode", "s", ""], ["pinned", "b", false], ["queued", "s", ""], ["worktrees", "*s", []], ["notice", "s", ""], ["resuming", "b", false], ["limit", "?@SessionLimit", null], ["movedFrom", "s", ""], ["stuckSince", "s", ""], ["stuckLong", "b", false]]],
    "SessionExited": [0, [["id", "s"], ["exitCode", "i0"], ["ended", "b", false]]],
    "SessionLimit": [0, [["reason", "s"], ["resetsAt", "i0", 0]]],
    "SessionList": [0, [["sessions", "*@Session"]]],
    "SessionPreview": [0, [["command", "s"], ["note", "s", ""]]],
    "SessionSearchResult": [0, [["matches", "*@ConversationMatch"], ["more", "b", false]]],
    "SessionStats": [0, [["id", "s"], ["processes", "i0"], ["memory", "i0"], ["cpuPercent", "?i0", null]]],
    "SessionStatsList": [0, [["stats", "*@SessionStats"]]],
    "SessionUsage": [0, [["id", "s"], ["contextPercent", "?i0", null], ["costUsd", "n", 0], ["model", "s", ""]]],
    "Settings": [0, [["accent", "s"], ["shortcuts", "%s"], ["macShortcuts", "%s"], ["terminal", "@TerminalSettings"], ["editor", "@EditorSettings"], ["updateCheck", "b"], ["history", "@HistorySettings"], ["todo", "*s"], ["debug", "@DebugSettings"], ["memoryAsk", "b"]]],
    "Shelf": [0, [["id", "s"], ["name", "s"], ["date", "s"], ["files", "*s"], ["left", "*s", []]]],
    "ShelfList": [0, [["shelves", "*@Shelf"]]],
    "SpawnRequest": [0, [["id", "s"], ["parentId", "s"], ["parent", "s"], ["projectId", "s"], ["task", "s"], ["worktree", "s", ""], ["repos", "*s", []], ["model", "s", ""], ["provider", "s", ""], ["role", "s"], ["mode", "s", ""]]],
    "Stash": [0, [["id", "s"], ["message", "s"], ["date", "s"]]],
    "StashDropped": [0, [["commit", "s"], ["message", "s"]]],
    "StashList": [0, [["stashes", "*@Stash"]]],
    "StateNotice": [0, [["path", "s"], ["message", "s"]]],
    "StateNoticeList": [0, [["notices", "*@StateNotice"]]],
    "StatusResult": [0, [["checkout", "@Checkout"], ["head", "s"], ["changes", "*@Change"], ["merging", "b", false], ["mergeMessage", "s", ""], ["operation", "s", ""], ["progress", "?@OperationProgress", null], ["staleLock", "b", false], ["staleLocks", "*s", []]]],
    "StreamResult": [0, [["stream", "i1"]]],
    "Tag": [0, [["name", "s"], ["commit", "s"], ["annotated", "b", false], ["subject", "s", ""]]],
    "TagDeleted": [0, [["output", "s"], ["object", "s"]]],
    "TeamState": [0, [["helpers", "*@Helper"], ["pending", "*@SpawnRequest"], ["perSession", "i0"], ["onComputer", "i0"]]],
    "TermAttachResult": [0, [["stream", "i1"], ["terminal", "@Terminal"], ["replay", "i0"]]],
    "TermList": [0, [["terminals", "*@Terminal"]]],
    "TermResized": [0, [["id", "s"], ["cols", "i2"], ["rows", "i2"], ["by", "s", ""]]],
    "Terminal": [0, [["id", "s"], ["title", "s"], ["cols", "i2"], ["rows", "i2"], ["sizedBy", "s", ""]]],
    "TerminalSettings": [0, [["fontSize", "n"], ["scrollback", "i0"], ["cursor", "s"], ["cursorBlink", "b"]]],
    "TestCounts": [0, [["passed", "i0"], ["failed", "i0"], ["skipped", "i0"], ["running", "i0"]]],
    "TestHistory": [0, [["runs", "*@TestHistoryEntry"]]],
    "TestHistoryEntry": [0, [["summary", "@TestSummary"], ["config", "s", ""], ["started", "s"], ["elapsed", "i0"], ["failed", "*@TestRef"], ["moreFailed", "b", false], ["slowest", "*@TestRef"]]],
    "TestNode": [0, [["id", "i0"], ["parent", "i0", 0], ["package", "s"], ["test", "s", ""], ["name", "s"], ["state", "s"], ["elapsed", "i0", 0]]],
    "TestOutput": [0, [["text", "s"], ["cut", "b", false]]],
    "TestRef": [0, [["package", "s"], ["test", "s"], ["elapsed", "i0", 0]]],
    "TestStarted": [0, [["run", "s"]]],
    "TestSummary": [0, [["projectId", "s"], ["run", "s"], ["state", "s"], ["counts", "@TestCounts"], ["title", "s", ""], ["checkout", "s", ""], ["kind", "s", ""], ["exitCode", "?i0", null]]],
    "TestTree": [0, [["summary", "@TestSummary"], ["config", "s", ""], ["dir", "s", ""], ["folder", "s"], ["nodes", "*@TestNode"], ["dirs", "%s", {}], ["cut", "b", false], ["coverage", "b", false]]],
    "TranscriptResult": [0, [["stream", "i1"], ["size", "i0"], ["name", "s"]]],
    "TreeResult": [0, [["entries", "*@Entry"], ["truncated", "b"]]],
    "Turn": [0, [["claude", "b", false], ["text", "s"], ["tools", "*s", []]]],
    "TurnsPage": [0, [["title", "s"], ["updatedAt", "s"], ["turns", "*@Turn"], ["next", "i0", 0]]],
    "UnshelveResult": [0, [["files", "*s"], ["failed", "*s", []]]],
    "UpdateStatus": [0, [["current", "s"], ["versions", "*s"], ["latest", "s", ""], ["available", "b"], ["checkedAt", "s", ""], ["phase", "s"], ["staged", "s", ""], ["error", "s", ""], ["working", "i0"], ["open", "i0"], ["local", "b"]]],
    "Usage": [0, [["statusLine", "b"], ["windows", "*@UsageWindow"], ["sessions", "*@SessionUsage"]]],
    "UsageWindow": [0, [["name", "s"], ["percent", "i0"], ["resetsAt", "i0", 0]]],
    "WhatsNew": [0, [["version", "s"], ["notes", "s"]]],
    "Worktree": [0, [["path", "s"], ["branch", "s"], ["repo", "s", ""], ["main", "b", false], ["dirty", "i0", 0], ["merged", "b", false], ["prunable", "b", false], ["kept", "s", ""], ["made", "b", false], ["behind", "i0", 0], ["ahead", "i0", 0]]],
    "WorktreeDiff": [0, [["commit", "s"], ["from", "s", ""], ["files", "*@CommitFile"], ["truncated", "b", false]]],
    "WorktreeList": [0, [["worktrees", "*@Worktree"], ["overlaps", "*@Overlap"], ["order", "*@MergeOrder"]]],
  },
};
// The records the client only writes (the params), in a table of their own that
// a bundle calling none of their readers leaves out.
const WRITTEN: J.Schema = {
  ints: INTS,
  custom: CUSTOM,
  records: {
    "AddCommentParams": [0, [["projectId", "s"], ["repo", "s", ""], ["checkout", "s", ""], ["path", "s"], ["side", "s"], ["line", "i0"], ["endLine", "i0"], ["lines", "*s"], ["body", "s"]]],
    "ApplyPatchParams": [0, [["projectId", "s"], ["repo", "s", ""], ["checkout", "s", ""], ["patch", "s"], ["check", "b", false]]],
    "ApproveSpawnParams": [0, [["id", "s"], ["allow", "b"]]],
    "AttachImageParams": [0, [["projectId", "s"], ["sessionId", "s", ""], ["name", "s"], ["size", "i0"]]],
    "AuditParams": [0, [["action", "s", ""], ["deviceId", "s", ""], ["limit", "i0", 0]]],
    "AutostartParams": [0, [["on", "b"]]],
    "BisectMarkParams": [0, [["projectId", "s"], ["repo", "s", ""], ["checkout", "s", ""], ["mark", "s"]]],
    "BisectStartParams": [0, [["projectId", "s"], ["repo", "s", ""], ["checkout", "s", ""], ["bad", "s", ""], ["good", "s"]]],
    "BranchCreateParams": [0, [["projectId", "s"], ["repo", "s", ""], ["checkout", "s", ""], ["name", "s"], ["from", "s", ""], ["switch", "b", false]]],
    "BranchDeleteParams": [0, [["projectId", "s"], ["repo", "s", ""], ["checkout", "s", ""], ["name", "s"], ["force", "b", false]]],
    "BranchRenameParams": [0, [["projectId", "s"], ["repo", "s", ""], ["checkout", "s", ""], ["name", "s"], ["to", "s"]]],
    "BrowseParams": [0, [["path", "s", ""]]],
    "CheckAllowParams": [0, [["projectId", "s"], ["repo", "s", ""], ["checkout", "s", ""], ["hash", "s"]]],
    "CheckOutputParams": [0, [["projectId", "s"], ["logFile", "s"]]],
    "ClaudeStatusParams": [0, [["projectId", "s", ""]]],
    "CommitParams": [0, [["projectId", "s"], ["repo", "s", ""], ["checkout", "s", ""], ["paths", "*s"], ["message", "s"], ["expectedHead", "s", ""], ["amend", "b", false], ["staged", "b", false]]],
    "CommitsParams": [0, [["projectId", "s"], ["repo", "s", ""], ["checkout", "s", ""], ["commits", "*s"]]],
    "CompareBranchesParams": [0, [["projectId", "s"], ["repo", "s", ""], ["checkout", "s", ""], ["a", "s"], ["b", "s"]]],
    "ConfirmParams": [0, [["id", "s"], ["fingerprint", "s"]]],
    "CreateParams": [0, [["projectId", "s"], ["repo", "s", ""], ["checkout", "s", ""], ["path", "s"], ["kind", "s"], ["content", "s", ""]]],
    "DebugEvaluateParams": [0, [["session", "s"], ["frame", "i0"], ["expression", "s"]]],
    "DebugFrameParams": [0, [["session", "s"], ["frame", "i0"]]],
    "DebugRunToParams": [0, [["session", "s"], ["thread", "i0"], ["path", "s"], ["line", "i2"]]],
    "DebugSessionParams": [0, [["session", "s"]]],
    "DebugSetBreakpointsParams": [0, [["projectId", "s"], ["path", "s"], ["breakpoints", "*@DebugBreakpoint"]]],
    "DebugSetVariableParams": [0, [["session", "s"], ["ref", "i0"], ["name", "s"], ["value", "s"]]],
    "DebugStartParams": [0, [["projectId", "s"], ["repo", "s", ""], ["checkout", "s", ""], ["id", "s"], ["command", "s"], ["cols", "i2"], ["rows", "i2"], ["replace", "s", ""]]],
    "DebugStartTestParams": [0, [["projectId", "s"], ["repo", "s", ""], ["checkout", "s", ""], ["dir", "s", ""], ["test", "s", ""], ["id", "s", ""], ["file", "s", ""], ["name", "*s", []], ["cols", "i2"], ["rows", "i2"], ["replace", "s", ""]]],
    "DebugThreadParams": [0, [["session", "s"], ["thread", "i0"]]],
    "DebugVariablesParams": [0, [["session", "s"], ["ref", "i0"], ["start", "i2", 0], ["count", "i2", 0]]],
    "DeleteAccountParams": [0, [["confirm", "s"]]],
    "DeleteCommentsParams": [0, [["projectId", "s"], ["repo", "s", ""], ["checkout", "s", ""], ["ids", "*s"]]],
    "DiffLine": [0, [["side", "s"], ["line", "i0"]]],
    "DiffParams": [0, [["projectId", "s"], ["repo", "s", ""], ["checkout", "s", ""], ["path", "s"], ["staged", "b", false], ["unstaged", "b", false], ["commit", "s", ""]]],
    "EditCommentParams": [0, [["projectId", "s"], ["repo", "s", ""], ["checkout", "s", ""], ["id", "s"], ["body", "s"]]],
    "EmailPairingParams": [0, [["on", "b"]]],
    "EventsWantParams": [0, [["events", "*s"]]],
    "FileAtParams": [0, [["projectId", "s"], ["repo", "s", ""], ["checkout", "s", ""], ["path", "s"], ["ref", "s"], ["top", "b", false]]],
    "FindParams": [0, [["projectId", "s"], ["repo", "s", ""], ["checkout", "s", ""], ["query", "s"]]],
    "FormatOnSaveParams": [0, [["projectId", "s"], ["on", "b"]]],
    "GrantChallengeParams": [0, [["method", "s"], ["id", "s", ""], ["role", "s", ""]]],
    "GrantProof": [0, [["nonce", "s"], ["authenticatorData", "s"], ["clientDataJSON", "s"], ["signature", "s"], ["mldsaSignature", "s"], ["ed25519Signature", "s"]]],
    "HelloParams": [0, [["major", "i0"], ["minor", "i0"], ["clientVersion", "s"]]],
    "HistoryParams": [0, [["projectId", "s"], ["repo", "s", ""], ["checkout", "s", ""], ["path", "s"], ["id", "s"], ["while", "s", ""]]],
    "HunkParams": [0, [["projectId", "s"], ["repo", "s", ""], ["checkout", "s", ""], ["path", "s"], ["action", "s"], ["hunk", "i0"], ["version", "s"], ["lines", "*@DiffLine", []]]],
    "IDParams": [0, [["id", "s"]]],
    "InstallParams": [0, [["version", "s", ""], ["whenIdle", "b", false]]],
    "IntegrateParams": [0, [["projectId", "s"], ["repo", "s", ""], ["checkout", "s", ""], ["branch", "s"], ["rebase", "b", false]]],
    "KeyParams": [0, [["name", "s"], ["projectId", "s"]]],
    "KeySetParams": [0, [["name", "s"], ["projectId", "s"], ["value", "s"]]],
    "LSPCompletionDocParams": [0, [["projectId", "s"], ["repo", "s", ""], ["checkout", "s", ""], ["path", "s"], ["list", "i0"], ["item", "i0"]]],
    "LSPExternalParams": [0, [["path", "s"]]],
    "LSPFormatParams": [0, [["projectId", "s"], ["repo", "s", ""], ["checkout", "s", ""], ["path", "s"], ["range", "?@LSPRange", null], ["tabSize", "i0"], ["insertSpaces", "b"]]],
    "LSPHierarchyParams": [0, [["projectId", "s"], ["repo", "s", ""], ["checkout", "s", ""], ["path", "s"], ["line", "i0"], ["character", "i0"], ["kind", "s"]]],
    "LSPPositionParams": [0, [["projectId", "s"], ["repo", "s", ""], ["checkout", "s", ""], ["path", "s"], ["line", "i0"], ["character", "i0"]]],
    "LSPRangeParams": [0, [["projectId", "s"], ["repo", "s", ""], ["checkout", "s", ""], ["path", "s"], ["range", "@LSPRange"]]],
    "LSPRenameParams": [0, [["projectId", "s"], ["repo", "s", ""], ["checkout", "s", ""], ["path", "s"], ["line", "i0"], ["character", "i0"], ["newName", "s"]]],
    "LSPRestartParams": [0, [["projectId", "s"], ["repo", "s", ""], ["checkout", "s", ""], ["language", "s"]]],
    "LSPSyncParams": [0, [["projectId", "s"], ["repo", "s", ""], ["checkout", "s", ""], ["path", "s"], ["text", "s"]]],
    "LSPWorkspaceSymbolsParams": [0, [["projectId", "s"], ["repo", "s", ""], ["checkout", "s", ""], ["query", "s"], ["limit", "i0", 0]]],
    "LineLogParams": [0, [["projectId", "s"], ["repo", "s", ""], ["checkout", "s", ""], ["path", "s"], ["start", "i0"], ["end", "i0"]]],
    "LineRange": [0, [["path", "s"], ["side", "s"], ["line", "i0"], ["endLine", "i0"], ["lines", "*s"]]],
    "LogParams": [0, [["projectId", "s"], ["repo", "s", ""], ["checkout", "s", ""], ["ref", "s", ""], ["path", "s", ""], ["limit", "i0", 0], ["cursor", "s", ""], ["author", "s", ""], ["text", "s", ""]]],
    "MarkSentParams": [0, [["projectId", "s"], ["repo", "s", ""], ["checkout", "s", ""], ["ids", "*s"], ["to", "s"]]],
    "MergeParams": [0, [["projectId", "s"], ["repo", "s", ""], ["checkout", "s", ""], ["commit", "s"], ["intoCommit", "s"], ["fastForward", "b", false]]],
    "MergePreviewParams": [0, [["projectId", "s"], ["repo", "s", ""], ["checkout", "s", ""], ["summary", "b", false], ["ignoreSpace", "b", false]]],
    "ModelParams": [0, [["projectId", "s"], ["model", "s"]]],
    "MoveParams": [0, [["projectId", "s"], ["repo", "s", ""], ["checkout", "s", ""], ["path", "s"], ["to", "s"]]],
    "PathParams": [0, [["projectId", "s"], ["repo", "s", ""], ["checkout", "s", ""], ["path", "s"]]],
    "PathsParams": [0, [["projectId", "s"], ["repo", "s", ""], ["checkout", "s", ""], ["paths", "*s"]]],
    "ProjectOpenParams": [0, [["path", "s"]]],
    "ProviderParams": [0, [["projectId", "s"], ["provider", "s"]]],
    "ProviderSetParams": [0, [["provider", "@Provider"], ["token", "s", ""], ["clearToken", "b", false]]],
    "PullModeParams": [0, [["projectId", "s"], ["mode", "s", ""]]],
    "PullParams": [0, [["projectId", "s"], ["repo", "s", ""], ["checkout", "s", ""], ["mode", "s", ""]]],
    "PushParams": [0, [["projectId", "s"], ["repo", "s", ""], ["checkout", "s", ""], ["confirm", "s", ""], ["lease", "s", ""], ["noUpstream", "b", false]]],
    "PushSetParams": [0, [["id", "s"], ["kinds", "@PushKinds"]]],
    "PushShowingParams": [0, [["sessions", "*s"], ["focused", "b", false]]],
    "PushSubscribeParams": [0, [["endpoint", "s"], ["kinds", "@PushKinds"]]],
    "ReadParams": [0, [["projectId", "s"], ["repo", "s", ""], ["checkout", "s", ""], ["path", "s"], ["have", "s", ""]]],
    "RebaseParams": [0, [["projectId", "s"], ["repo", "s", ""], ["checkout", "s", ""], ["onto", "s"], ["steps", "*@RebaseStep"], ["expectedHead", "s"], ["rewrite", "b", false]]],
    "RebaseStep": [0, [["commit", "s"], ["action", "s"], ["message", "s", ""]]],
    "RemoteSetParams": [0, [["enabled", "b"], ["relay", "s", ""], ["join", "s", ""], ["invite", "s", ""]]],
    "RemoveDesktopParams": [0, [["id", "s"]]],
    "RenameParams": [0, [["id", "s"], ["name", "s"]]],
    "ReplaceParams": [0, [["projectId", "s"], ["repo", "s", ""], ["checkout", "s", ""], ["query", "s"], ["caseSensitive", "b"], ["regex", "b", false], ["wholeWord", "b", false], ["mask", "s", ""], ["replacement", "s"], ["files", "*@ReplacePick"]]],
    "ReplacePick": [0, [["path", "s"], ["version", "s"], ["matches", "*i0"]]],
    "ReplacePreviewParams": [0, [["projectId", "s"], ["repo", "s", ""], ["checkout", "s", ""], ["query", "s"], ["caseSensitive", "b"], ["regex", "b", false], ["wholeWord", "b", false], ["mask", "s", ""], ["replacement", "s"]]],
    "RepoParams": [0, [["projectId", "s"], ["repo", "s", ""]]],
    "RequestAnswerParams": [0, [["id", "s"], ["decision", "s"], ["reason", "s", ""], ["choice", "s", ""], ["typed", "b", false], ["answers", "%s", {}]]],
    "RerunOnSaveParams": [0, [["projectId", "s"], ["on", "b"]]],
    "ResetParams": [0, [["projectId", "s"], ["repo", "s", ""], ["checkout", "s", ""], ["commit", "s"], ["mode", "s"], ["expectedHead", "s"]]],
    "ResetPreviewParams": [0, [["projectId", "s"], ["repo", "s", ""], ["checkout", "s", ""], ["commit", "s"], ["expectedHead", "s"]]],
    "ResolveCommentsParams": [0, [["projectId", "s"], ["repo", "s", ""], ["checkout", "s", ""], ["ids", "*s"], ["resolved", "b"]]],
    "ResolveParams": [0, [["projectId", "s"], ["repo", "s", ""], ["checkout", "s", ""], ["path", "s"], ["take", "s", ""]]],
    "RestartParams": [0, [["whenIdle", "b", false], ["cancel", "b", false]]],
    "RunParams": [0, [["projectId", "s"], ["id", "s"]]],
    "RunSaveParams": [0, [["projectId", "s"], ["run", "@RunConfig"]]],
    "RunStartParams": [0, [["projectId", "s"], ["repo", "s", ""], ["checkout", "s", ""], ["id", "s"], ["command", "s"], ["cols", "i2"], ["rows", "i2"], ["replace", "s", ""]]],
    "SearchHit": [0, [["path", "s"], ["line", "i0"], ["col", "i0"], ["text", "s"]]],
    "SearchParams": [0, [["projectId", "s"], ["repo", "s", ""], ["checkout", "s", ""], ["query", "s"], ["caseSensitive", "b"], ["regex", "b", false], ["wholeWord", "b", false], ["mask", "s", ""]]],
    "SessionMoveParams": [0, [["id", "s"], ["provider", "s"], ["startAnyway", "b", false]]],
    "SessionPinParams": [0, [["id", "s"], ["pinned", "b"]]],
    "SessionQueueParams": [0, [["id", "s"], ["text", "s"], ["was", "?s", null]]],
    "SessionResumeParams": [0, [["projectId", "s"], ["conversationId", "s"], ["fork", "b", false], ["cols", "i0", 0], ["rows", "i0", 0], ["startAnyway", "b", false]]],
    "SessionSearchParams": [0, [["projectId", "s"], ["query", "s"]]],
    "SessionStartParams": [0, [["projectId", "s"], ["repo", "s", ""], ["checkout", "s", ""], ["name", "s", ""], ["prompt", "s", ""], ["model", "s", ""], ["provider", "s", ""], ["permissionMode", "s", ""], ["effort", "s", ""], ["newBranch", "s", ""], ["repos", "*s", []], ["roleId", "s", ""], ["images", "*s", []], ["cols", "i0", 0], ["rows", "i0", 0], ["startAnyway", "b", false]]],
    "SetRoleParams": [0, [["id", "s"], ["role", "s"], ["grant", "?@GrantProof", null], ["fingerprint", "s", ""]]],
    "SettingsPatch": [0, [["accent", "?s", null], ["shortcuts", "?%s", null], ["macShortcuts", "?%s", null], ["terminal", "?@TerminalSettings", null], ["editor", "?@EditorSettings", null], ["updateCheck", "?b", null], ["history", "?@HistorySettings", null], ["todo", "?*s", null], ["debug", "?@DebugSettings", null], ["memoryAsk", "?b", null]]],
    "ShelfHunk": [0, [["path", "s"], ["hunk", "i0"], ["version", "s"]]],
    "ShelfIDParams": [0, [["projectId", "s"], ["repo", "s", ""], ["checkout", "s", ""], ["id", "s"]]],
    "ShelveParams": [0, [["projectId", "s"], ["repo", "s", ""], ["checkout", "s", ""], ["name", "s"], ["paths", "*s", []], ["hunks", "*@ShelfHunk", []]]],
    "ShowParams": [0, [["projectId", "s"], ["repo", "s", ""], ["checkout", "s", ""], ["commit", "s"]]],
    "SpawnAskParams": [0, [["projectId", "s"], ["ask", "b"]]],
    "StartPairingParams": [0, [["grant", "?@GrantProof", null]]],
    "StashBranchParams": [0, [["projectId", "s"], ["repo", "s", ""], ["checkout", "s", ""], ["id", "s"], ["name", "s"]]],
    "StashIDParams": [0, [["projectId", "s"], ["repo", "s", ""], ["checkout", "s", ""], ["id", "s"], ["keep", "b", false]]],
    "StashParams": [0, [["projectId", "s"], ["repo", "s", ""], ["checkout", "s", ""], ["message", "s", ""], ["untracked", "b", false], ["paths", "*s", []]]],
    "StashRestoreParams": [0, [["projectId", "s"], ["repo", "s", ""], ["checkout", "s", ""], ["commit", "s"], ["message", "s"]]],
    "StateNoticeParams": [0, [["path", "s"]]],
    "SwitchParams": [0, [["projectId", "s"], ["repo", "s", ""], ["checkout", "s", ""], ["branch", "s"], ["remote", "b", false]]],
    "TagCreateParams": [0, [["projectId", "s"], ["repo", "s", ""], ["checkout", "s", ""], ["name", "s"], ["commit", "s"], ["message", "s", ""]]],
    "TagDeleteParams": [0, [["projectId", "s"], ["repo", "s", ""], ["checkout", "s", ""], ["name", "s"], ["remote", "b", false]]],
    "TagParams": [0, [["projectId", "s"], ["repo", "s", ""], ["checkout", "s", ""], ["name", "s"]]],
    "TagRestoreParams": [0, [["projectId", "s"], ["repo", "s", ""], ["checkout", "s", ""], ["name", "s"], ["object", "s"]]],
    "TermInputParams": [0, [["id", "s"], ["data", "s"]]],
    "TermOpenParams": [0, [["projectId", "s"], ["repo", "s", ""], ["checkout", "s", ""], ["cols", "i2"], ["rows", "i2"]]],
    "TermRenameParams": [0, [["id", "s"], ["title", "s"]]],
    "TermResizeParams": [0, [["id", "s"], ["cols", "i2"], ["rows", "i2"], ["by", "s", ""]]],
    "TestOutputParams": [0, [["projectId", "s"], ["run", "s"], ["node", "i0"]]],
    "TestPick": [0, [["package", "s"], ["test", "s", ""], ["name", "*s", []]]],
    "TestRunParams": [0, [["projectId", "s"], ["run", "s"]]],
    "TestStartOneParams": [0, [["projectId", "s"], ["repo", "s", ""], ["checkout", "s", ""], ["dir", "s"], ["test", "s"]]],
    "TestStartParams": [0, [["projectId", "s"], ["repo", "s", ""], ["checkout", "s", ""], ["id", "s"], ["command", "s"], ["only", "*@TestPick", []], ["coverage", "b", false]]],
    "TranscriptParams": [0, [["projectId", "s"], ["conversationId", "s"]]],
    "TurnsParams": [0, [["projectId", "s"], ["conversationId", "s"], ["after", "i0", 0]]],
    "UndoHunkParams": [0, [["projectId", "s"], ["repo", "s", ""], ["checkout", "s", ""], ["path", "s"], ["into", "s"], ["commit", "s"], ["hunk", "i0"], ["lines", "s"]]],
    "UnlockParams": [0, [["projectId", "s"], ["repo", "s", ""], ["checkout", "s", ""], ["lock", "s", ""]]],
    "UsageSetParams": [0, [["on", "b"]]],
    "VerifyParams": [0, [["fingerprint", "s"], ["yes", "b"], ["grant", "?@GrantProof", null]]],
    "WorktreeCreateParams": [0, [["projectId", "s"], ["repo", "s"], ["branch", "s"]]],
    "WorktreeDiffParams": [0, [["projectId", "s"], ["repo", "s", ""], ["checkout", "s", ""], ["ref", "s"], ["from", "s", ""]]],
    "WorktreeRemoveParams": [0, [["projectId", "s"], ["repo", "s"], ["path", "s"], ["deleteBranch", "b"], ["discard", "b"]]],
    "WriteParams": [0, [["projectId", "s"], ["repo", "s", ""], ["checkout", "s", ""], ["path", "s"], ["expectedVersion", "s"], ["size", "i0"]]],
  },
  also: SCHEMA,
};
export const readAccountDeleted = (v: unknown, d?: AccountDeleted): AccountDeleted => J.record(SCHEMA, "AccountDeleted", v, d) as AccountDeleted;
export const readAddCommentParams = (v: unknown, d?: AddCommentParams): AddCommentParams => J.record(WRITTEN, "AddCommentParams", v, d) as AddCommentParams;
export const readAgentRole = (v: unknown, d?: AgentRole): AgentRole => J.record(SCHEMA, "AgentRole", v, d) as AgentRole;
export const readApplyPatchParams = (v: unknown, d?: ApplyPatchParams): ApplyPatchParams => J.record(WRITTEN, "ApplyPatchParams", v, d) as ApplyPatchParams;
export const readApplyPatchResult = (v: unknown, d?: ApplyPatchResult): ApplyPatchResult => J.record(SCHEMA, "ApplyPatchResult", v, d) as ApplyPatchResult;
export const readApproveSpawnParams = (v: unknown, d?: ApproveSpawnParams): ApproveSpawnParams => J.record(WRITTEN, "ApproveSpawnParams", v, d) as ApproveSpawnParams;
export const readAttachImageParams = (v: unknown, d?: AttachImageParams): AttachImageParams => J.record(WRITTEN, "AttachImageParams", v, d) as AttachImageParams;
export const readAttachImageResult = (v: unknown, d?: AttachImageResult): AttachImageResult => J.record(SCHEMA, "AttachImageResult", v, d) as AttachImageResult;
export const readAuditEntry = (v: unknown, d?: AuditEntry): AuditEntry => J.record(SCHEMA, "AuditEntry", v, d) as AuditEntry;
export const readAuditList = (v: unknown, d?: AuditList): AuditList => J.record(SCHEMA, "AuditList", v, d) as AuditList;
export const readAuditParams = (v: unknown, d?: AuditParams): AuditParams => J.record(WRITTEN, "AuditParams", v, d) as AuditParams;
export const readAutostart = (v: unknown, d?: Autostart): Autostart => J.record(SCHEMA, "Autostart", v, d) as Autostart;
export const readAutostartParams = (v: unknown, d?: AutostartParams): AutostartParams => J.record(WRITTEN, "AutostartParams", v, d) as AutostartParams;
export const readBisectMarkParams = (v: unknown, d?: BisectMarkParams): BisectMarkParams => J.record(WRITTEN, "BisectMarkParams", v, d) as BisectMarkParams;
export const readBisectStartParams = (v: unknown, d?: BisectStartParams): BisectStartParams => J.record(WRITTEN, "BisectStartParams", v, d) as BisectStartParams;
export const readBisectState = (v: unknown, d?: BisectState): BisectState => J.record(SCHEMA, "BisectState", v, d) as BisectState;
export const readBlameRange = (v: unknown, d?: BlameRange): BlameRange => J.record(SCHEMA, "BlameRange", v, d) as BlameRange;
export const readBlameResult = (v: unknown, d?: BlameResult): BlameResult => J.record(SCHEMA, "BlameResult", v, d) as BlameResult;
export const readBranchCreateParams = (v: unknown, d?: BranchCreateParams): BranchCreateParams => J.record(WRITTEN, "BranchCreateParams", v, d) as BranchCreateParams;
export const readBranchDeleteParams = (v: unknown, d?: BranchDeleteParams): BranchDeleteParams => J.record(WRITTEN, "BranchDeleteParams", v, d) as BranchDeleteParams;
export const readBranchDeleted = (v: unknown, d?: BranchDeleted): BranchDeleted => J.record(SCHEMA, "BranchDeleted", v, d) as BranchDeleted;
export const readBranchList = (v: unknown, d?: BranchList): BranchList => J.record(SCHEMA, "BranchList", v, d) as BranchList;
export const readBranchRenameParams = (v: unknown, d?: BranchRenameParams): BranchRenameParams => J.record(WRITTEN, "BranchRenameParams", v, d) as BranchRenameParams;
export const readBranchSummary = (v: unknown, d?: BranchSummary): BranchSummary => J.record(SCHEMA, "BranchSummary", v, d) as BranchSummary;
export const readBrowseParams = (v: unknown, d?: BrowseParams): BrowseParams => J.record(WRITTEN, "BrowseParams", v, d) as BrowseParams;
export const readBrowseResult = (v: unknown, d?: BrowseResult): BrowseResult => J.record(SCHEMA, "BrowseResult", v, d) as BrowseResult;
export const readChange = (v: unknown, d?: Change): Change => J.record(SCHEMA, "Change", v, d) as Change;
export const readCheckAllowParams = (v: unknown, d?: CheckAllowParams): CheckAllowParams => J.record(WRITTEN, "CheckAllowParams", v, d) as CheckAllowParams;
export const readCheckDef = (v: unknown, d?: CheckDef): CheckDef => J.record(SCHEMA, "CheckDef", v, d) as CheckDef;
export const readCheckOutput = (v: unknown, d?: CheckOutput): CheckOutput => J.record(SCHEMA, "CheckOutput", v, d) as CheckOutput;
export const readCheckOutputParams = (v: unknown, d?: CheckOutputParams): CheckOutputParams => J.record(WRITTEN, "CheckOutputParams", v, d) as CheckOutputParams;
export const readCheckRun = (v: unknown, d?: CheckRun): CheckRun => J.record(SCHEMA, "CheckRun", v, d) as CheckRun;
export const readCheckout = (v: unknown, d?: Checkout): Checkout => J.record(SCHEMA, "Checkout", v, d) as Checkout;
export const readCheckoutParams = (v: unknown, d?: CheckoutParams): CheckoutParams => J.record(SCHEMA, "CheckoutParams", v, d) as CheckoutParams;
export const readChecksState = (v: unknown, d?: ChecksState): ChecksState => J.record(SCHEMA, "ChecksState", v, d) as ChecksState;
export const readClaudeStatus = (v: unknown, d?: ClaudeStatus): ClaudeStatus => J.record(SCHEMA, "ClaudeStatus", v, d) as ClaudeStatus;
export const readClaudeStatusParams = (v: unknown, d?: ClaudeStatusParams): ClaudeStatusParams => J.record(WRITTEN, "ClaudeStatusParams", v, d) as ClaudeStatusParams;
export const readCommitDetail = (v: unknown, d?: CommitDetail): CommitDetail => J.record(SCHEMA, "CommitDetail", v, d) as CommitDetail;
export const readCommitFile = (v: unknown, d?: CommitFile): CommitFile => J.record(SCHEMA, "CommitFile", v, d) as CommitFile;
export const readCommitInfo = (v: unknown, d?: CommitInfo): CommitInfo => J.record(SCHEMA, "CommitInfo", v, d) as CommitInfo;
export const readCommitParams = (v: unknown, d?: CommitParams): CommitParams => J.record(WRITTEN, "CommitParams", v, d) as CommitParams;
export const readCommitResult = (v: unknown, d?: CommitResult): CommitResult => J.record(SCHEMA, "CommitResult", v, d) as CommitResult;
export const readCommitsParams = (v: unknown, d?: CommitsParams): CommitsParams => J.record(WRITTEN, "CommitsParams", v, d) as CommitsParams;
export const readCompareBranchesParams = (v: unknown, d?: CompareBranchesParams): CompareBranchesParams => J.record(WRITTEN, "CompareBranchesParams", v, d) as CompareBranchesParams;
export const readCompareBranchesResult = (v: unknown, d?: CompareBranchesResult): CompareBranchesResult => J.record(SCHEMA, "CompareBranchesResult", v, d) as CompareBranchesResult;
export const readConfirmParams = (v: unknown, d?: ConfirmParams): ConfirmParams => J.record(WRITTEN, "ConfirmParams", v, d) as ConfirmParams;
export const readConflictFile = (v: unknown, d?: ConflictFile): ConflictFile => J.record(SCHEMA, "ConflictFile", v, d) as ConflictFile;
export const readConflictList = (v: unknown, d?: ConflictList): ConflictList => J.record(SCHEMA, "ConflictList", v, d) as ConflictList;
export const readConflictRegion = (v: unknown, d?: ConflictRegion): ConflictRegion => J.record(SCHEMA, "ConflictRegion", v, d) as ConflictRegion;
export const readConversationMatch = (v: unknown, d?: ConversationMatch): ConversationMatch => J.record(SCHEMA, "ConversationMatch", v, d) as ConversationMatch;
export const readCoverSpan = (v: unknown, d?: CoverSpan): CoverSpan => J.record(SCHEMA, "CoverSpan", v, d) as CoverSpan;
export const readCoverage = (v: unknown, d?: Coverage): Coverage => J.record(SCHEMA, "Coverage", v, d) as Coverage;
export const readCreateParams = (v: unknown, d?: CreateParams): CreateParams => J.record(WRITTEN, "CreateParams", v, d) as CreateParams;
export const readDebugAdapters = (v: unknown, d?: DebugAdapters): DebugAdapters => J.record(SCHEMA, "DebugAdapters", v, d) as DebugAdapters;
export const readDebugBreakpoint = (v: unknown, d?: DebugBreakpoint): DebugBreakpoint => J.record(SCHEMA, "DebugBreakpoint", v, d) as DebugBreakpoint;
export const readDebugBreakpoints = (v: unknown, d?: DebugBreakpoints): DebugBreakpoints => J.record(SCHEMA, "DebugBreakpoints", v, d) as DebugBreakpoints;
export const readDebugEvaluateParams = (v: unknown, d?: DebugEvaluateParams): DebugEvaluateParams => J.record(WRITTEN, "DebugEvaluateParams", v, d) as DebugEvaluateParams;
export const readDebugFileBreakpoints = (v: unknown, d?: DebugFileBreakpoints): DebugFileBreakpoints => J.record(SCHEMA, "DebugFileBreakpoints", v, d) as DebugFileBreakpoints;
export const readDebugFrame = (v: unknown, d?: DebugFrame): DebugFrame => J.record(SCHEMA, "DebugFrame", v, d) as DebugFrame;
export const readDebugFrameParams = (v: unknown, d?: DebugFrameParams): DebugFrameParams => J.record(WRITTEN, "DebugFrameParams", v, d) as DebugFrameParams;
export const readDebugRunToParams = (v: unknown, d?: DebugRunToParams): DebugRunToParams => J.record(WRITTEN, "DebugRunToParams", v, d) as DebugRunToParams;
export const readDebugScope = (v: unknown, d?: DebugScope): DebugScope => J.record(SCHEMA, "DebugScope", v, d) as DebugScope;
export const readDebugScopes = (v: unknown, d?: DebugScopes): DebugScopes => J.record(SCHEMA, "DebugScopes", v, d) as DebugScopes;
export const readDebugSessionParams = (v: unknown, d?: DebugSessionParams): DebugSessionParams => J.record(WRITTEN, "DebugSessionParams", v, d) as DebugSessionParams;
export const readDebugSetBreakpointsParams = (v: unknown, d?: DebugSetBreakpointsParams): DebugSetBreakpointsParams => J.record(WRITTEN, "DebugSetBreakpointsParams", v, d) as DebugSetBreakpointsParams;
export const readDebugSetVariableParams = (v: unknown, d?: DebugSetVariableParams): DebugSetVariableParams => J.record(WRITTEN, "DebugSetVariableParams", v, d) as DebugSetVariableParams;
export const readDebugSettings = (v: unknown, d?: DebugSettings): DebugSettings => J.record(SCHEMA, "DebugSettings", v, d) as DebugSettings;
export const readDebugStack = (v: unknown, d?: DebugStack): DebugStack => J.record(SCHEMA, "DebugStack", v, d) as DebugStack;
export const readDebugStartParams = (v: unknown, d?: DebugStartParams): DebugStartParams => J.record(WRITTEN, "DebugStartParams", v, d) as DebugStartParams;
export const readDebugStartTestParams = (v: unknown, d?: DebugStartTestParams): DebugStartTestParams => J.record(WRITTEN, "DebugStartTestParams", v, d) as DebugStartTestParams;
export const readDebugStarted = (v: unknown, d?: DebugStarted): DebugStarted => J.record(SCHEMA, "DebugStarted", v, d) as DebugStarted;
export const readDebugState = (v: unknown, d?: DebugState): DebugState => J.record(SCHEMA, "DebugState", v, d) as DebugState;
export const readDebugThread = (v: unknown, d?: DebugThread): DebugThread => J.record(SCHEMA, "DebugThread", v, d) as DebugThread;
export const readDebugThreadParams = (v: unknown, d?: DebugThreadParams): DebugThreadParams => J.record(WRITTEN, "DebugThreadParams", v, d) as DebugThreadParams;
export const readDebugThreads = (v: unknown, d?: DebugThreads): DebugThreads => J.record(SCHEMA, "DebugThreads", v, d) as DebugThreads;
export const readDebugUnplaced = (v: unknown, d?: DebugUnplaced): DebugUnplaced => J.record(SCHEMA, "DebugUnplaced", v, d) as DebugUnplaced;
export const readDebugVariable = (v: unknown, d?: DebugVariable): DebugVariable => J.record(SCHEMA, "DebugVariable", v, d) as DebugVariable;
export const readDebugVariables = (v: unknown, d?: DebugVariables): DebugVariables => J.record(SCHEMA, "DebugVariables", v, d) as DebugVariables;
export const readDebugVariablesParams = (v: unknown, d?: DebugVariablesParams): DebugVariablesParams => J.record(WRITTEN, "DebugVariablesParams", v, d) as DebugVariablesParams;
export const readDeleteAccountParams = (v: unknown, d?: DeleteAccountParams): DeleteAccountParams => J.record(WRITTEN, "DeleteAccountParams", v, d) as DeleteAccountParams;
export const readDeleteCommentsParams = (v: unknown, d?: DeleteCommentsParams): DeleteCommentsParams => J.record(WRITTEN, "DeleteCommentsParams", v, d) as DeleteCommentsParams;
export const readDesktop = (v: unknown, d?: Desktop): Desktop => J.record(SCHEMA, "Desktop", v, d) as Desktop;
export const readDesktopList = (v: unknown, d?: DesktopList): DesktopList => J.record(SCHEMA, "DesktopList", v, d) as DesktopList;
export const readDevice = (v: unknown, d?: Device): Device => J.record(SCHEMA, "Device", v, d) as Device;
export const readDeviceKeys = (v: unknown, d?: DeviceKeys): DeviceKeys => J.record(SCHEMA, "DeviceKeys", v, d) as DeviceKeys;
export const readDeviceList = (v: unknown, d?: DeviceList): DeviceList => J.record(SCHEMA, "DeviceList", v, d) as DeviceList;
export const readDeviceNotice = (v: unknown, d?: DeviceNotice): DeviceNotice => J.record(SCHEMA, "DeviceNotice", v, d) as DeviceNotice;
export const readDiffLine = (v: unknown, d?: DiffLine): DiffLine => J.record(WRITTEN, "DiffLine", v, d) as DiffLine;
export const readDiffParams = (v: unknown, d?: DiffParams): DiffParams => J.record(WRITTEN, "DiffParams", v, d) as DiffParams;
export const readDiffResult = (v: unknown, d?: DiffResult): DiffResult => J.record(SCHEMA, "DiffResult", v, d) as DiffResult;
export const readDoctorCheck = (v: unknown, d?: DoctorCheck): DoctorCheck => J.record(SCHEMA, "DoctorCheck", v, d) as DoctorCheck;
export const readDoctorReport = (v: unknown, d?: DoctorReport): DoctorReport => J.record(SCHEMA, "DoctorReport", v, d) as DoctorReport;
export const readEarlierConversation = (v: unknown, d?: EarlierConversation): EarlierConversation => J.record(SCHEMA, "EarlierConversation", v, d) as EarlierConversation;
export const readEarlierList = (v: unknown, d?: EarlierList): EarlierList => J.record(SCHEMA, "EarlierList", v, d) as EarlierList;
export const readEditCommentParams = (v: unknown, d?: EditCommentParams): EditCommentParams => J.record(WRITTEN, "EditCommentParams", v, d) as EditCommentParams;
export const readEditorSettings = (v: unknown, d?: EditorSettings): EditorSettings => J.record(SCHEMA, "EditorSettings", v, d) as EditorSettings;
export const readEmailPairingParams = (v: unknown, d?: EmailPairingParams): EmailPairingParams => J.record(WRITTEN, "EmailPairingParams", v, d) as EmailPairingParams;
export const readEmpty = (v: unknown, d?: Empty): Empty => J.record(SCHEMA, "Empty", v, d) as Empty;
export const readEntry = (v: unknown, d?: Entry): Entry => J.record(SCHEMA, "Entry", v, d) as Entry;
export const readEnvPair = (v: unknown, d?: EnvPair): EnvPair => J.record(SCHEMA, "EnvPair", v, d) as EnvPair;
export const readEnvVar = (v: unknown, d?: EnvVar): EnvVar => J.record(SCHEMA, "EnvVar", v, d) as EnvVar;
export const readEventsWantParams = (v: unknown, d?: EventsWantParams): EventsWantParams => J.record(WRITTEN, "EventsWantParams", v, d) as EventsWantParams;
export const readFileAtParams = (v: unknown, d?: FileAtParams): FileAtParams => J.record(WRITTEN, "FileAtParams", v, d) as FileAtParams;
export const readFileAtResult = (v: unknown, d?: FileAtResult): FileAtResult => J.record(SCHEMA, "FileAtResult", v, d) as FileAtResult;
export const readFileCoverage = (v: unknown, d?: FileCoverage): FileCoverage => J.record(SCHEMA, "FileCoverage", v, d) as FileCoverage;
export const readFileStat = (v: unknown, d?: FileStat): FileStat => J.record(SCHEMA, "FileStat", v, d) as FileStat;
export const readFileWrite = (v: unknown, d?: FileWrite): FileWrite => J.record(SCHEMA, "FileWrite", v, d) as FileWrite;
export const readFilesChanged = (v: unknown, d?: FilesChanged): FilesChanged => J.record(SCHEMA, "FilesChanged", v, d) as FilesChanged;
export const readFindParams = (v: unknown, d?: FindParams): FindParams => J.record(WRITTEN, "FindParams", v, d) as FindParams;
export const readFolderDiff = (v: unknown, d?: FolderDiff): FolderDiff => J.record(SCHEMA, "FolderDiff", v, d) as FolderDiff;
export const readFolderEntry = (v: unknown, d?: FolderEntry): FolderEntry => J.record(SCHEMA, "FolderEntry", v, d) as FolderEntry;
export const readFormatOnSaveParams = (v: unknown, d?: FormatOnSaveParams): FormatOnSaveParams => J.record(WRITTEN, "FormatOnSaveParams", v, d) as FormatOnSaveParams;
export const readGitOutput = (v: unknown, d?: GitOutput): GitOutput => J.record(SCHEMA, "GitOutput", v, d) as GitOutput;
export const readGrantChallenge = (v: unknown, d?: GrantChallenge): GrantChallenge => J.record(SCHEMA, "GrantChallenge", v, d) as GrantChallenge;
export const readGrantChallengeParams = (v: unknown, d?: GrantChallengeParams): GrantChallengeParams => J.record(WRITTEN, "GrantChallengeParams", v, d) as GrantChallengeParams;
export const readGrantProof = (v: unknown, d?: GrantProof): GrantProof => J.record(WRITTEN, "GrantProof", v, d) as GrantProof;
export const readHelloParams = (v: unknown, d?: HelloParams): HelloParams => J.record(WRITTEN, "HelloParams", v, d) as HelloParams;
export const readHelloResult = (v: unknown, d?: HelloResult): HelloResult => J.record(SCHEMA, "HelloResult", v, d) as HelloResult;
export const readHelper = (v: unknown, d?: Helper): Helper => J.record(SCHEMA, "Helper", v, d) as Helper;
export const readHelperResult = (v: unknown, d?: HelperResult): HelperResult => J.record(SCHEMA, "HelperResult", v, d) as HelperResult;
export const readHistoryAuthor = (v: unknown, d?: HistoryAuthor): HistoryAuthor => J.record(SCHEMA, "HistoryAuthor", v, d) as HistoryAuthor;
export const readHistoryEntry = (v: unknown, d?: HistoryEntry): HistoryEntry => J.record(SCHEMA, "HistoryEntry", v, d) as HistoryEntry;
export const readHistoryFile = (v: unknown, d?: HistoryFile): HistoryFile => J.record(SCHEMA, "HistoryFile", v, d) as HistoryFile;
export const readHistoryFolder = (v: unknown, d?: HistoryFolder): HistoryFolder => J.record(SCHEMA, "HistoryFolder", v, d) as HistoryFolder;
export const readHistoryList = (v: unknown, d?: HistoryList): HistoryList => J.record(SCHEMA, "HistoryList", v, d) as HistoryList;
export const readHistoryParams = (v: unknown, d?: HistoryParams): HistoryParams => J.record(WRITTEN, "HistoryParams", v, d) as HistoryParams;
export const readHistorySettings = (v: unknown, d?: HistorySettings): HistorySettings => J.record(SCHEMA, "HistorySettings", v, d) as HistorySettings;
export const readHostStatus = (v: unknown, d?: HostStatus): HostStatus => J.record(SCHEMA, "HostStatus", v, d) as HostStatus;
export const readHunkParams = (v: unknown, d?: HunkParams): HunkParams => J.record(WRITTEN, "HunkParams", v, d) as HunkParams;
export const readIDParams = (v: unknown, d?: IDParams): IDParams => J.record(WRITTEN, "IDParams", v, d) as IDParams;
export const readIgnoredFiles = (v: unknown, d?: IgnoredFiles): IgnoredFiles => J.record(SCHEMA, "IgnoredFiles", v, d) as IgnoredFiles;
export const readInstallParams = (v: unknown, d?: InstallParams): InstallParams => J.record(WRITTEN, "InstallParams", v, d) as InstallParams;
export const readIntegrateParams = (v: unknown, d?: IntegrateParams): IntegrateParams => J.record(WRITTEN, "IntegrateParams", v, d) as IntegrateParams;
export const readJoinCode = (v: unknown, d?: JoinCode): JoinCode => J.record(SCHEMA, "JoinCode", v, d) as JoinCode;
export const readKey = (v: unknown, d?: Key): Key => J.record(SCHEMA, "Key", v, d) as Key;
export const readKeyList = (v: unknown, d?: KeyList): KeyList => J.record(SCHEMA, "KeyList", v, d) as KeyList;
export const readKeyParams = (v: unknown, d?: KeyParams): KeyParams => J.record(WRITTEN, "KeyParams", v, d) as KeyParams;
export const readKeySetParams = (v: unknown, d?: KeySetParams): KeySetParams => J.record(WRITTEN, "KeySetParams", v, d) as KeySetParams;
export const readLSPAction = (v: unknown, d?: LSPAction): LSPAction => J.record(SCHEMA, "LSPAction", v, d) as LSPAction;
export const readLSPActions = (v: unknown, d?: LSPActions): LSPActions => J.record(SCHEMA, "LSPActions", v, d) as LSPActions;
export const readLSPCompletion = (v: unknown, d?: LSPCompletion): LSPCompletion => J.record(SCHEMA, "LSPCompletion", v, d) as LSPCompletion;
export const readLSPCompletionDoc = (v: unknown, d?: LSPCompletionDoc): LSPCompletionDoc => J.record(SCHEMA, "LSPCompletionDoc", v, d) as LSPCompletionDoc;
export const readLSPCompletionDocParams = (v: unknown, d?: LSPCompletionDocParams): LSPCompletionDocParams => J.record(WRITTEN, "LSPCompletionDocParams", v, d) as LSPCompletionDocParams;
export const readLSPCompletionItem = (v: unknown, d?: LSPCompletionItem): LSPCompletionItem => J.record(SCHEMA, "LSPCompletionItem", v, d) as LSPCompletionItem;
export const readLSPDiagnostic = (v: unknown, d?: LSPDiagnostic): LSPDiagnostic => J.record(SCHEMA, "LSPDiagnostic", v, d) as LSPDiagnostic;
export const readLSPDocumentSymbol = (v: unknown, d?: LSPDocumentSymbol): LSPDocumentSymbol => J.record(SCHEMA, "LSPDocumentSymbol", v, d) as LSPDocumentSymbol;
export const readLSPDocumentSymbols = (v: unknown, d?: LSPDocumentSymbols): LSPDocumentSymbols => J.record(SCHEMA, "LSPDocumentSymbols", v, d) as LSPDocumentSymbols;
export const readLSPEdits = (v: unknown, d?: LSPEdits): LSPEdits => J.record(SCHEMA, "LSPEdits", v, d) as LSPEdits;
export const readLSPExternalFile = (v: unknown, d?: LSPExternalFile): LSPExternalFile => J.record(SCHEMA, "LSPExternalFile", v, d) as LSPExternalFile;
export const readLSPExternalParams = (v: unknown, d?: LSPExternalParams): LSPExternalParams => J.record(WRITTEN, "LSPExternalParams", v, d) as LSPExternalParams;
export const readLSPFileDiagnostics = (v: unknown, d?: LSPFileDiagnostics): LSPFileDiagnostics => J.record(SCHEMA, "LSPFileDiagnostics", v, d) as LSPFileDiagnostics;
export const readLSPFileEdit = (v: unknown, d?: LSPFileEdit): LSPFileEdit => J.record(SCHEMA, "LSPFileEdit", v, d) as LSPFileEdit;
export const readLSPFold = (v: unknown, d?: LSPFold): LSPFold => J.record(SCHEMA, "LSPFold", v, d) as LSPFold;
export const readLSPFolds = (v: unknown, d?: LSPFolds): LSPFolds => J.record(SCHEMA, "LSPFolds", v, d) as LSPFolds;
export const readLSPFormatParams = (v: unknown, d?: LSPFormatParams): LSPFormatParams => J.record(WRITTEN, "LSPFormatParams", v, d) as LSPFormatParams;
export const readLSPHierarchy = (v: unknown, d?: LSPHierarchy): LSPHierarchy => J.record(SCHEMA, "LSPHierarchy", v, d) as LSPHierarchy;
export const readLSPHierarchyItem = (v: unknown, d?: LSPHierarchyItem): LSPHierarchyItem => J.record(SCHEMA, "LSPHierarchyItem", v, d) as LSPHierarchyItem;
export const readLSPHierarchyParams = (v: unknown, d?: LSPHierarchyParams): LSPHierarchyParams => J.record(WRITTEN, "LSPHierarchyParams", v, d) as LSPHierarchyParams;
export const readLSPHover = (v: unknown, d?: LSPHover): LSPHover => J.record(SCHEMA, "LSPHover", v, d) as LSPHover;
export const readLSPInlayHint = (v: unknown, d?: LSPInlayHint): LSPInlayHint => J.record(SCHEMA, "LSPInlayHint", v, d) as LSPInlayHint;
export const readLSPInlayHints = (v: unknown, d?: LSPInlayHints): LSPInlayHints => J.record(SCHEMA, "LSPInlayHints", v, d) as LSPInlayHints;
export const readLSPLocation = (v: unknown, d?: LSPLocation): LSPLocation => J.record(SCHEMA, "LSPLocation", v, d) as LSPLocation;
export const readLSPLocations = (v: unknown, d?: LSPLocations): LSPLocations => J.record(SCHEMA, "LSPLocations", v, d) as LSPLocations;
export const readLSPPosition = (v: unknown, d?: LSPPosition): LSPPosition => J.record(SCHEMA, "LSPPosition", v, d) as LSPPosition;
export const readLSPPositionParams = (v: unknown, d?: LSPPositionParams): LSPPositionParams => J.record(WRITTEN, "LSPPositionParams", v, d) as LSPPositionParams;
export const readLSPPrepareRename = (v: unknown, d?: LSPPrepareRename): LSPPrepareRename => J.record(SCHEMA, "LSPPrepareRename", v, d) as LSPPrepareRename;
export const readLSPRange = (v: unknown, d?: LSPRange): LSPRange => J.record(SCHEMA, "LSPRange", v, d) as LSPRange;
export const readLSPRangeParams = (v: unknown, d?: LSPRangeParams): LSPRangeParams => J.record(WRITTEN, "LSPRangeParams", v, d) as LSPRangeParams;
export const readLSPRenameParams = (v: unknown, d?: LSPRenameParams): LSPRenameParams => J.record(WRITTEN, "LSPRenameParams", v, d) as LSPRenameParams;
export const readLSPRestartParams = (v: unknown, d?: LSPRestartParams): LSPRestartParams => J.record(WRITTEN, "LSPRestartParams", v, d) as LSPRestartParams;
export const readLSPSelectionRanges = (v: unknown, d?: LSPSelectionRanges): LSPSelectionRanges => J.record(SCHEMA, "LSPSelectionRanges", v, d) as LSPSelectionRanges;
export const readLSPServer = (v: unknown, d?: LSPServer): LSPServer => J.record(SCHEMA, "LSPServer", v, d) as LSPServer;
export const readLSPSignature = (v: unknown, d?: LSPSignature): LSPSignature => J.record(SCHEMA, "LSPSignature", v, d) as LSPSignature;
export const readLSPSignatureHelp = (v: unknown, d?: LSPSignatureHelp): LSPSignatureHelp => J.record(SCHEMA, "LSPSignatureHelp", v, d) as LSPSignatureHelp;
export const readLSPSpan = (v: unknown, d?: LSPSpan): LSPSpan => J.record(SCHEMA, "LSPSpan", v, d) as LSPSpan;
export const readLSPStatusResult = (v: unknown, d?: LSPStatusResult): LSPStatusResult => J.record(SCHEMA, "LSPStatusResult", v, d) as LSPStatusResult;
export const readLSPSymbol = (v: unknown, d?: LSPSymbol): LSPSymbol => J.record(SCHEMA, "LSPSymbol", v, d) as LSPSymbol;
export const readLSPSyncParams = (v: unknown, d?: LSPSyncParams): LSPSyncParams => J.record(WRITTEN, "LSPSyncParams", v, d) as LSPSyncParams;
export const readLSPSyncResult = (v: unknown, d?: LSPSyncResult): LSPSyncResult => J.record(SCHEMA, "LSPSyncResult", v, d) as LSPSyncResult;
export const readLSPTextEdit = (v: unknown, d?: LSPTextEdit): LSPTextEdit => J.record(SCHEMA, "LSPTextEdit", v, d) as LSPTextEdit;
export const readLSPWorkspaceSymbols = (v: unknown, d?: LSPWorkspaceSymbols): LSPWorkspaceSymbols => J.record(SCHEMA, "LSPWorkspaceSymbols", v, d) as LSPWorkspaceSymbols;
export const readLSPWorkspaceSymbolsParams = (v: unknown, d?: LSPWorkspaceSymbolsParams): LSPWorkspaceSymbolsParams => J.record(WRITTEN, "LSPWorkspaceSymbolsParams", v, d) as LSPWorkspaceSymbolsParams;
export const readLastCommit = (v: unknown, d?: LastCommit): LastCommit => J.record(SCHEMA, "LastCommit", v, d) as LastCommit;
export const readLimits = (v: unknown, d?: Limits): Limits => J.record(SCHEMA, "Limits", v, d) as Limits;
export const readLineChange = (v: unknown, d?: LineChange): LineChange => J.record(SCHEMA, "LineChange", v, d) as LineChange;
export const readLineLogParams = (v: unknown, d?: LineLogParams): LineLogParams => J.record(WRITTEN, "LineLogParams", v, d) as LineLogParams;
export const readLineLogResult = (v: unknown, d?: LineLogResult): LineLogResult => J.record(SCHEMA, "LineLogResult", v, d) as LineLogResult;
export const readLineRange = (v: unknown, d?: LineRange): LineRange => J.record(WRITTEN, "LineRange", v, d) as LineRange;
export const readLiveTemplate = (v: unknown, d?: LiveTemplate): LiveTemplate => J.record(SCHEMA, "LiveTemplate", v, d) as LiveTemplate;
export const readLiveTemplates = (v: unknown, d?: LiveTemplates): LiveTemplates => J.record(SCHEMA, "LiveTemplates", v, d) as LiveTemplates;
export const readLocalBranch = (v: unknown, d?: LocalBranch): LocalBranch => J.record(SCHEMA, "LocalBranch", v, d) as LocalBranch;
export const readLogParams = (v: unknown, d?: LogParams): LogParams => J.record(WRITTEN, "LogParams", v, d) as LogParams;
export const readLogResult = (v: unknown, d?: LogResult): LogResult => J.record(SCHEMA, "LogResult", v, d) as LogResult;
export const readLogTail = (v: unknown, d?: LogTail): LogTail => J.record(SCHEMA, "LogTail", v, d) as LogTail;
export const readMarkSentParams = (v: unknown, d?: MarkSentParams): MarkSentParams => J.record(WRITTEN, "MarkSentParams", v, d) as MarkSentParams;
export const readMergeHurt = (v: unknown, d?: MergeHurt): MergeHurt => J.record(SCHEMA, "MergeHurt", v, d) as MergeHurt;
export const readMergeOrder = (v: unknown, d?: MergeOrder): MergeOrder => J.record(SCHEMA, "MergeOrder", v, d) as MergeOrder;
export const readMergeParams = (v: unknown, d?: MergeParams): MergeParams => J.record(WRITTEN, "MergeParams", v, d) as MergeParams;
export const readMergePreviewParams = (v: unknown, d?: MergePreviewParams): MergePreviewParams => J.record(WRITTEN, "MergePreviewParams", v, d) as MergePreviewParams;
export const readMergeResult = (v: unknown, d?: MergeResult): MergeResult => J.record(SCHEMA, "MergeResult", v, d) as MergeResult;
export const readMergeState = (v: unknown, d?: MergeState): MergeState => J.record(SCHEMA, "MergeState", v, d) as MergeState;
export const readModelParams = (v: unknown, d?: ModelParams): ModelParams => J.record(WRITTEN, "ModelParams", v, d) as ModelParams;
export const readMoveParams = (v: unknown, d?: MoveParams): MoveParams => J.record(WRITTEN, "MoveParams", v, d) as MoveParams;
export const readNamesResult = (v: unknown, d?: NamesResult): NamesResult => J.record(SCHEMA, "NamesResult", v, d) as NamesResult;
export const readNotice = (v: unknown, d?: Notice): Notice => J.record(SCHEMA, "Notice", v, d) as Notice;
export const readOperationProgress = (v: unknown, d?: OperationProgress): OperationProgress => J.record(SCHEMA, "OperationProgress", v, d) as OperationProgress;
export const readOperationResult = (v: unknown, d?: OperationResult): OperationResult => J.record(SCHEMA, "OperationResult", v, d) as OperationResult;
export const readOverlap = (v: unknown, d?: Overlap): Overlap => J.record(SCHEMA, "Overlap", v, d) as Overlap;
export const readPairingLink = (v: unknown, d?: PairingLink): PairingLink => J.record(SCHEMA, "PairingLink", v, d) as PairingLink;
export const readPathParams = (v: unknown, d?: PathParams): PathParams => J.record(WRITTEN, "PathParams", v, d) as PathParams;
export const readPathsParams = (v: unknown, d?: PathsParams): PathsParams => J.record(WRITTEN, "PathsParams", v, d) as PathsParams;
export const readPendingRequest = (v: unknown, d?: PendingRequest): PendingRequest => J.record(SCHEMA, "PendingRequest", v, d) as PendingRequest;
export const readProject = (v: unknown, d?: Project): Project => J.record(SCHEMA, "Project", v, d) as Project;
export const readProjectList = (v: unknown, d?: ProjectList): ProjectList => J.record(SCHEMA, "ProjectList", v, d) as ProjectList;
export const readProjectOpenParams = (v: unknown, d?: ProjectOpenParams): ProjectOpenParams => J.record(WRITTEN, "ProjectOpenParams", v, d) as ProjectOpenParams;
export const readProjectParams = (v: unknown, d?: ProjectParams): ProjectParams => J.record(SCHEMA, "ProjectParams", v, d) as ProjectParams;
export const readProvider = (v: unknown, d?: Provider): Provider => J.record(SCHEMA, "Provider", v, d) as Provider;
export const readProviderList = (v: unknown, d?: ProviderList): ProviderList => J.record(SCHEMA, "ProviderList", v, d) as ProviderList;
export const readProviderModels = (v: unknown, d?: ProviderModels): ProviderModels => J.record(SCHEMA, "ProviderModels", v, d) as ProviderModels;
export const readProviderParams = (v: unknown, d?: ProviderParams): ProviderParams => J.record(WRITTEN, "ProviderParams", v, d) as ProviderParams;
export const readProviderPreset = (v: unknown, d?: ProviderPreset): ProviderPreset => J.record(SCHEMA, "ProviderPreset", v, d) as ProviderPreset;
export const readProviderSetParams = (v: unknown, d?: ProviderSetParams): ProviderSetParams => J.record(WRITTEN, "ProviderSetParams", v, d) as ProviderSetParams;
export const readProviderStatus = (v: unknown, d?: ProviderStatus): ProviderStatus => J.record(SCHEMA, "ProviderStatus", v, d) as ProviderStatus;
export const readPruneResult = (v: unknown, d?: PruneResult): PruneResult => J.record(SCHEMA, "PruneResult", v, d) as PruneResult;
export const readPullModeParams = (v: unknown, d?: PullModeParams): PullModeParams => J.record(WRITTEN, "PullModeParams", v, d) as PullModeParams;
export const readPullParams = (v: unknown, d?: PullParams): PullParams => J.record(WRITTEN, "PullParams", v, d) as PullParams;
export const readPullResult = (v: unknown, d?: PullResult): PullResult => J.record(SCHEMA, "PullResult", v, d) as PullResult;
export const readPushDevice = (v: unknown, d?: PushDevice): PushDevice => J.record(SCHEMA, "PushDevice", v, d) as PushDevice;
export const readPushKinds = (v: unknown, d?: PushKinds): PushKinds => J.record(SCHEMA, "PushKinds", v, d) as PushKinds;
export const readPushParams = (v: unknown, d?: PushParams): PushParams => J.record(WRITTEN, "PushParams", v, d) as PushParams;
export const readPushPlan = (v: unknown, d?: PushPlan): PushPlan => J.record(SCHEMA, "PushPlan", v, d) as PushPlan;
export const readPushSetParams = (v: unknown, d?: PushSetParams): PushSetParams => J.record(WRITTEN, "PushSetParams", v, d) as PushSetParams;
export const readPushShowingParams = (v: unknown, d?: PushShowingParams): PushShowingParams => J.record(WRITTEN, "PushShowingParams", v, d) as PushShowingParams;
export const readPushStatus = (v: unknown, d?: PushStatus): PushStatus => J.record(SCHEMA, "PushStatus", v, d) as PushStatus;
export const readPushSubscribeParams = (v: unknown, d?: PushSubscribeParams): PushSubscribeParams => J.record(WRITTEN, "PushSubscribeParams", v, d) as PushSubscribeParams;
export const readReadParams = (v: unknown, d?: ReadParams): ReadParams => J.record(WRITTEN, "ReadParams", v, d) as ReadParams;
export const readReadResult = (v: unknown, d?: ReadResult): ReadResult => J.record(SCHEMA, "ReadResult", v, d) as ReadResult;
export const readRebaseParams = (v: unknown, d?: RebaseParams): RebaseParams => J.record(WRITTEN, "RebaseParams", v, d) as RebaseParams;
export const readRebaseStep = (v: unknown, d?: RebaseStep): RebaseStep => J.record(WRITTEN, "RebaseStep", v, d) as RebaseStep;
export const readRefList = (v: unknown, d?: RefList): RefList => J.record(SCHEMA, "RefList", v, d) as RefList;
export const readRefusedFile = (v: unknown, d?: RefusedFile): RefusedFile => J.record(SCHEMA, "RefusedFile", v, d) as RefusedFile;
export const readRelayAccount = (v: unknown, d?: RelayAccount): RelayAccount => J.record(SCHEMA, "RelayAccount", v, d) as RelayAccount;
export const readRemoteSetParams = (v: unknown, d?: RemoteSetParams): RemoteSetParams => J.record(WRITTEN, "RemoteSetParams", v, d) as RemoteSetParams;
export const readRemoteState = (v: unknown, d?: RemoteState): RemoteState => J.record(SCHEMA, "RemoteState", v, d) as RemoteState;
export const readRemoteVerify = (v: unknown, d?: RemoteVerify): RemoteVerify => J.record(SCHEMA, "RemoteVerify", v, d) as RemoteVerify;
export const readRemoveDesktopParams = (v: unknown, d?: RemoveDesktopParams): RemoveDesktopParams => J.record(WRITTEN, "RemoveDesktopParams", v, d) as RemoveDesktopParams;
export const readRemovedDesktop = (v: unknown, d?: RemovedDesktop): RemovedDesktop => J.record(SCHEMA, "RemovedDesktop", v, d) as RemovedDesktop;
export const readRenameParams = (v: unknown, d?: RenameParams): RenameParams => J.record(WRITTEN, "RenameParams", v, d) as RenameParams;
export const readReplaceFile = (v: unknown, d?: ReplaceFile): ReplaceFile => J.record(SCHEMA, "ReplaceFile", v, d) as ReplaceFile;
export const readReplaceMatch = (v: unknown, d?: ReplaceMatch): ReplaceMatch => J.record(SCHEMA, "ReplaceMatch", v, d) as ReplaceMatch;
export const readReplaceParams = (v: unknown, d?: ReplaceParams): ReplaceParams => J.record(WRITTEN, "ReplaceParams", v, d) as ReplaceParams;
export const readReplacePick = (v: unknown, d?: ReplacePick): ReplacePick => J.record(WRITTEN, "ReplacePick", v, d) as ReplacePick;
export const readReplacePreview = (v: unknown, d?: ReplacePreview): ReplacePreview => J.record(SCHEMA, "ReplacePreview", v, d) as ReplacePreview;
export const readReplacePreviewParams = (v: unknown, d?: ReplacePreviewParams): ReplacePreviewParams => J.record(WRITTEN, "ReplacePreviewParams", v, d) as ReplacePreviewParams;
export const readReplaceResult = (v: unknown, d?: ReplaceResult): ReplaceResult => J.record(SCHEMA, "ReplaceResult", v, d) as ReplaceResult;
export const readReplacedFile = (v: unknown, d?: ReplacedFile): ReplacedFile => J.record(SCHEMA, "ReplacedFile", v, d) as ReplacedFile;
export const readRepo = (v: unknown, d?: Repo): Repo => J.record(SCHEMA, "Repo", v, d) as Repo;
export const readRepoList = (v: unknown, d?: RepoList): RepoList => J.record(SCHEMA, "RepoList", v, d) as RepoList;
export const readRepoParams = (v: unknown, d?: RepoParams): RepoParams => J.record(WRITTEN, "RepoParams", v, d) as RepoParams;
export const readRequestAnswerParams = (v: unknown, d?: RequestAnswerParams): RequestAnswerParams => J.record(WRITTEN, "RequestAnswerParams", v, d) as RequestAnswerParams;
export const readRequestList = (v: unknown, d?: RequestList): RequestList => J.record(SCHEMA, "RequestList", v, d) as RequestList;
export const readRerunOnSaveParams = (v: unknown, d?: RerunOnSaveParams): RerunOnSaveParams => J.record(WRITTEN, "RerunOnSaveParams", v, d) as RerunOnSaveParams;
export const readResetParams = (v: unknown, d?: ResetParams): ResetParams => J.record(WRITTEN, "ResetParams", v, d) as ResetParams;
export const readResetPreview = (v: unknown, d?: ResetPreview): ResetPreview => J.record(SCHEMA, "ResetPreview", v, d) as ResetPreview;
export const readResetPreviewParams = (v: unknown, d?: ResetPreviewParams): ResetPreviewParams => J.record(WRITTEN, "ResetPreviewParams", v, d) as ResetPreviewParams;
export const readResolveCommentsParams = (v: unknown, d?: ResolveCommentsParams): ResolveCommentsParams => J.record(WRITTEN, "ResolveCommentsParams", v, d) as ResolveCommentsParams;
export const readResolveParams = (v: unknown, d?: ResolveParams): ResolveParams => J.record(WRITTEN, "ResolveParams", v, d) as ResolveParams;
export const readRestartParams = (v: unknown, d?: RestartParams): RestartParams => J.record(WRITTEN, "RestartParams", v, d) as RestartParams;
export const readResultList = (v: unknown, d?: ResultList): ResultList => J.record(SCHEMA, "ResultList", v, d) as ResultList;
export const readReviewComment = (v: unknown, d?: ReviewComment): ReviewComment => J.record(SCHEMA, "ReviewComment", v, d) as ReviewComment;
export const readReviewCommentList = (v: unknown, d?: ReviewCommentList): ReviewCommentList => J.record(SCHEMA, "ReviewCommentList", v, d) as ReviewCommentList;
export const readReviewFile = (v: unknown, d?: ReviewFile): ReviewFile => J.record(SCHEMA, "ReviewFile", v, d) as ReviewFile;
export const readRevokeResult = (v: unknown, d?: RevokeResult): RevokeResult => J.record(SCHEMA, "RevokeResult", v, d) as RevokeResult;
export const readRoleList = (v: unknown, d?: RoleList): RoleList => J.record(SCHEMA, "RoleList", v, d) as RoleList;
export const readRunConfig = (v: unknown, d?: RunConfig): RunConfig => J.record(SCHEMA, "RunConfig", v, d) as RunConfig;
export const readRunList = (v: unknown, d?: RunList): RunList => J.record(SCHEMA, "RunList", v, d) as RunList;
export const readRunParams = (v: unknown, d?: RunParams): RunParams => J.record(WRITTEN, "RunParams", v, d) as RunParams;
export const readRunSaveParams = (v: unknown, d?: RunSaveParams): RunSaveParams => J.record(WRITTEN, "RunSaveParams", v, d) as RunSaveParams;
export const readRunStartParams = (v: unknown, d?: RunStartParams): RunStartParams => J.record(WRITTEN, "RunStartParams", v, d) as RunStartParams;
export const readSearchHit = (v: unknown, d?: SearchHit): SearchHit => J.record(WRITTEN, "SearchHit", v, d) as SearchHit;
export const readSearchParams = (v: unknown, d?: SearchParams): SearchParams => J.record(WRITTEN, "SearchParams", v, d) as SearchParams;
export const readSession = (v: unknown, d?: Session): Session => J.record(SCHEMA, "Session", v, d) as Session;
export const readSessionExited = (v: unknown, d?: SessionExited): SessionExited => J.record(SCHEMA, "SessionExited", v, d) as SessionExited;
export const readSessionLimit = (v: unknown, d?: SessionLimit): SessionLimit => J.record(SCHEMA, "SessionLimit", v, d) as SessionLimit;
export const readSessionList = (v: unknown, d?: SessionList): SessionList => J.record(SCHEMA, "SessionList", v, d) as SessionList;
export const readSessionMoveParams = (v: unknown, d?: SessionMoveParams): SessionMoveParams => J.record(WRITTEN, "SessionMoveParams", v, d) as SessionMoveParams;
export const readSessionPinParams = (v: unknown, d?: SessionPinParams): SessionPinParams => J.record(WRITTEN, "SessionPinParams", v, d) as SessionPinParams;
export const readSessionPreview = (v: unknown, d?: SessionPreview): SessionPreview => J.record(SCHEMA, "SessionPreview", v, d) as SessionPreview;
export const readSessionQueueParams = (v: unknown, d?: SessionQueueParams): SessionQueueParams => J.record(WRITTEN, "SessionQueueParams", v, d) as SessionQueueParams;
export const readSessionResumeParams = (v: unknown, d?: SessionResumeParams): SessionResumeParams => J.record(WRITTEN, "SessionResumeParams", v, d) as SessionResumeParams;
export const readSessionSearchParams = (v: unknown, d?: SessionSearchParams): SessionSearchParams => J.record(WRITTEN, "SessionSearchParams", v, d) as SessionSearchParams;
export const readSessionSearchResult = (v: unknown, d?: SessionSearchResult): SessionSearchResult => J.record(SCHEMA, "SessionSearchResult", v, d) as SessionSearchResult;
export const readSessionStartParams = (v: unknown, d?: SessionStartParams): SessionStartParams => J.record(WRITTEN, "SessionStartParams", v, d) as SessionStartParams;
export const readSessionStats = (v: unknown, d?: SessionStats): SessionStats => J.record(SCHEMA, "SessionStats", v, d) as SessionStats;
export const readSessionStatsList = (v: unknown, d?: SessionStatsList): SessionStatsList => J.record(SCHEMA, "SessionStatsList", v, d) as SessionStatsList;
export const readSessionUsage = (v: unknown, d?: SessionUsage): SessionUsage => J.record(SCHEMA, "SessionUsage", v, d) as SessionUsage;
export const readSetRoleParams = (v: unknown, d?: SetRoleParams): SetRoleParams => J.record(WRITTEN, "SetRoleParams", v, d) as SetRoleParams;
export const readSettings = (v: unknown, d?: Settings): Settings => J.record(SCHEMA, "Settings", v, d) as Settings;
export const readSettingsPatch = (v: unknown, d?: SettingsPatch): SettingsPatch => J.record(WRITTEN, "SettingsPatch", v, d) as SettingsPatch;
export const readShelf = (v: unknown, d?: Shelf): Shelf => J.record(SCHEMA, "Shelf", v, d) as Shelf;
export const readShelfHunk = (v: unknown, d?: ShelfHunk): ShelfHunk => J.record(WRITTEN, "ShelfHunk", v, d) as ShelfHunk;
export const readShelfIDParams = (v: unknown, d?: ShelfIDParams): ShelfIDParams => J.record(WRITTEN, "ShelfIDParams", v, d) as ShelfIDParams;
export const readShelfList = (v: unknown, d?: ShelfList): ShelfList => J.record(SCHEMA, "ShelfList", v, d) as ShelfList;
export const readShelveParams = (v: unknown, d?: ShelveParams): ShelveParams => J.record(WRITTEN, "ShelveParams", v, d) as ShelveParams;
export const readShowParams = (v: unknown, d?: ShowParams): ShowParams => J.record(WRITTEN, "ShowParams", v, d) as ShowParams;
export const readSpawnAskParams = (v: unknown, d?: SpawnAskParams): SpawnAskParams => J.record(WRITTEN, "SpawnAskParams", v, d) as SpawnAskParams;
export const readSpawnRequest = (v: unknown, d?: SpawnRequest): SpawnRequest => J.record(SCHEMA, "SpawnRequest", v, d) as SpawnRequest;
export const readStartPairingParams = (v: unknown, d?: StartPairingParams): StartPairingParams => J.record(WRITTEN, "StartPairingParams", v, d) as StartPairingParams;
export const readStash = (v: unknown, d?: Stash): Stash => J.record(SCHEMA, "Stash", v, d) as Stash;
export const readStashBranchParams = (v: unknown, d?: StashBranchParams): StashBranchParams => J.record(WRITTEN, "StashBranchParams", v, d) as StashBranchParams;
export const readStashDropped = (v: unknown, d?: StashDropped): StashDropped => J.record(SCHEMA, "StashDropped", v, d) as StashDropped;
export const readStashIDParams = (v: unknown, d?: StashIDParams): StashIDParams => J.record(WRITTEN, "StashIDParams", v, d) as StashIDParams;
export const readStashList = (v: unknown, d?: StashList): StashList => J.record(SCHEMA, "StashList", v, d) as StashList;
export const readStashParams = (v: unknown, d?: StashParams): StashParams => J.record(WRITTEN, "StashParams", v, d) as StashParams;
export const readStashRestoreParams = (v: unknown, d?: StashRestoreParams): StashRestoreParams => J.record(WRITTEN, "StashRestoreParams", v, d) as StashRestoreParams;
export const readStateNotice = (v: unknown, d?: StateNotice): StateNotice => J.record(SCHEMA, "StateNotice", v, d) as StateNotice;
export const readStateNoticeList = (v: unknown, d?: StateNoticeList): StateNoticeList => J.record(SCHEMA, "StateNoticeList", v, d) as StateNoticeList;
export const readStateNoticeParams = (v: unknown, d?: StateNoticeParams): StateNoticeParams => J.record(WRITTEN, "StateNoticeParams", v, d) as StateNoticeParams;
export const readStatusResult = (v: unknown, d?: StatusResult): StatusResult => J.record(SCHEMA, "StatusResult", v, d) as StatusResult;
export const readStreamResult = (v: unknown, d?: StreamResult): StreamResult => J.record(SCHEMA, "StreamResult", v, d) as StreamResult;
export const readSwitchParams = (v: unknown, d?: SwitchParams): SwitchParams => J.record(WRITTEN, "SwitchParams", v, d) as SwitchParams;
export const readTag = (v: unknown, d?: Tag): Tag => J.record(SCHEMA, "Tag", v, d) as Tag;
export const readTagCreateParams = (v: unknown, d?: TagCreateParams): TagCreateParams => J.record(WRITTEN, "TagCreateParams", v, d) as TagCreateParams;
export const readTagDeleteParams = (v: unknown, d?: TagDeleteParams): TagDeleteParams => J.record(WRITTEN, "TagDeleteParams", v, d) as TagDeleteParams;
export const readTagDeleted = (v: unknown, d?: TagDeleted): TagDeleted => J.record(SCHEMA, "TagDeleted", v, d) as TagDeleted;
export const readTagParams = (v: unknown, d?: TagParams): TagParams => J.record(WRITTEN, "TagParams", v, d) as TagParams;
export const readTagRestoreParams = (v: unknown, d?: TagRestoreParams): TagRestoreParams => J.record(WRITTEN, "TagRestoreParams", v, d) as TagRestoreParams;
export const readTeamState = (v: unknown, d?: TeamState): TeamState => J.record(SCHEMA, "TeamState", v, d) as TeamState;
export const readTermAttachResult = (v: unknown, d?: TermAttachResult): TermAttachResult => J.record(SCHEMA, "TermAttachResult", v, d) as TermAttachResult;
export const readTermInputParams = (v: unknown, d?: TermInputParams): TermInputParams => J.record(WRITTEN, "TermInputParams", v, d) as TermInputParams;
export const readTermList = (v: unknown, d?: TermList): TermList => J.record(SCHEMA, "TermList", v, d) as TermList;
export const readTermOpenParams = (v: unknown, d?: TermOpenParams): TermOpenParams => J.record(WRITTEN, "TermOpenParams", v, d) as TermOpenParams;
export const readTermRenameParams = (v: unknown, d?: TermRenameParams): TermRenameParams => J.record(WRITTEN, "TermRenameParams", v, d) as TermRenameParams;
export const readTermResizeParams = (v: unknown, d?: TermResizeParams): TermResizeParams => J.record(WRITTEN, "TermResizeParams", v, d) as TermResizeParams;
export const readTermResized = (v: unknown, d?: TermResized): TermResized => J.record(SCHEMA, "TermResized", v, d) as TermResized;
export const readTerminal = (v: unknown, d?: Terminal): Terminal => J.record(SCHEMA, "Terminal", v, d) as Terminal;
export const readTerminalSettings = (v: unknown, d?: TerminalSettings): TerminalSettings => J.record(SCHEMA, "TerminalSettings", v, d) as TerminalSettings;
export const readTestCounts = (v: unknown, d?: TestCounts): TestCounts => J.record(SCHEMA, "TestCounts", v, d) as TestCounts;
export const readTestHistory = (v: unknown, d?: TestHistory): TestHistory => J.record(SCHEMA, "TestHistory", v, d) as TestHistory;
export const readTestHistoryEntry = (v: unknown, d?: TestHistoryEntry): TestHistoryEntry => J.record(SCHEMA, "TestHistoryEntry", v, d) as TestHistoryEntry;
export const readTestNode = (v: unknown, d?: TestNode): TestNode => J.record(SCHEMA, "TestNode", v, d) as TestNode;
export const readTestOutput = (v: unknown, d?: TestOutput): TestOutput => J.record(SCHEMA, "TestOutput", v, d) as TestOutput;
export const readTestOutputParams = (v: unknown, d?: TestOutputParams): TestOutputParams => J.record(WRITTEN, "TestOutputParams", v, d) as TestOutputParams;
export const readTestPick = (v: unknown, d?: TestPick): TestPick => J.record(WRITTEN, "TestPick", v, d) as TestPick;
export const readTestRef = (v: unknown, d?: TestRef): TestRef => J.record(SCHEMA, "TestRef", v, d) as TestRef;
export const readTestRunParams = (v: unknown, d?: TestRunParams): TestRunParams => J.record(WRITTEN, "TestRunParams", v, d) as TestRunParams;
export const readTestStartOneParams = (v: unknown, d?: TestStartOneParams): TestStartOneParams => J.record(WRITTEN, "TestStartOneParams", v, d) as TestStartOneParams;
export const readTestStartParams = (v: unknown, d?: TestStartParams): TestStartParams => J.record(WRITTEN, "TestStartParams", v, d) as TestStartParams;
export const readTestStarted = (v: unknown, d?: TestStarted): TestStarted => J.record(SCHEMA, "TestStarted", v, d) as TestStarted;
export const readTestSummary = (v: unknown, d?: TestSummary): TestSummary => J.record(SCHEMA, "TestSummary", v, d) as TestSummary;
export const readTestTree = (v: unknown, d?: TestTree): TestTree => J.record(SCHEMA, "TestTree", v, d) as TestTree;
export const readTranscriptParams = (v: unknown, d?: TranscriptParams): TranscriptParams => J.record(WRITTEN, "TranscriptParams", v, d) as TranscriptParams;
export const readTranscriptResult = (v: unknown, d?: TranscriptResult): TranscriptResult => J.record(SCHEMA, "TranscriptResult", v, d) as TranscriptResult;
export const readTreeResult = (v: unknown, d?: TreeResult): TreeResult => J.record(SCHEMA, "TreeResult", v, d) as TreeResult;
export const readTurn = (v: unknown, d?: Turn): Turn => J.record(SCHEMA, "Turn", v, d) as Turn;
export const readTurnsPage = (v: unknown, d?: TurnsPage): TurnsPage => J.record(SCHEMA, "TurnsPage", v, d) as TurnsPage;
export const readTurnsParams = (v: unknown, d?: TurnsParams): TurnsParams => J.record(WRITTEN, "TurnsParams", v, d) as TurnsParams;
export const readUndoHunkParams = (v: unknown, d?: UndoHunkParams): UndoHunkParams => J.record(WRITTEN, "UndoHunkParams", v, d) as UndoHunkParams;
export const readUnlockParams = (v: unknown, d?: UnlockParams): UnlockParams => J.record(WRITTEN, "UnlockParams", v, d) as UnlockParams;
export const readUnshelveResult = (v: unknown, d?: UnshelveResult): UnshelveResult => J.record(SCHEMA, "UnshelveResult", v, d) as UnshelveResult;
export const readUpdateStatus = (v: unknown, d?: UpdateStatus): UpdateStatus => J.record(SCHEMA, "UpdateStatus", v, d) as UpdateStatus;
export const readUsage = (v: unknown, d?: Usage): Usage => J.record(SCHEMA, "Usage", v, d) as Usage;
export const readUsageSetParams = (v: unknown, d?: UsageSetParams): UsageSetParams => J.record(WRITTEN, "UsageSetParams", v, d) as UsageSetParams;
export const readUsageWindow = (v: unknown, d?: UsageWindow): UsageWindow => J.record(SCHEMA, "UsageWindow", v, d) as UsageWindow;
export const readVerifyParams = (v: unknown, d?: VerifyParams): VerifyParams => J.record(WRITTEN, "VerifyParams", v, d) as VerifyParams;
export const readWhatsNew = (v: unknown, d?: WhatsNew): WhatsNew => J.record(SCHEMA, "WhatsNew", v, d) as WhatsNew;
export const readWorktree = (v: unknown, d?: Worktree): Worktree => J.record(SCHEMA, "Worktree", v, d) as Worktree;
export const readWorktreeCreateParams = (v: unknown, d?: WorktreeCreateParams): WorktreeCreateParams => J.record(WRITTEN, "WorktreeCreateParams", v, d) as WorktreeCreateParams;
export const readWorktreeDiff = (v: unknown, d?: WorktreeDiff): WorktreeDiff => J.record(SCHEMA, "WorktreeDiff", v, d) as WorktreeDiff;
export const readWorktreeDiffParams = (v: unknown, d?: WorktreeDiffParams): WorktreeDiffParams => J.record(WRITTEN, "WorktreeDiffParams", v, d) as WorktreeDiffParams;
export const readWorktreeList = (v: unknown, d?: WorktreeList): WorktreeList => J.record(SCHEMA, "WorktreeList", v, d) as WorktreeList;
export const readWorktreeRemoveParams = (v: unknown, d?: WorktreeRemoveParams): WorktreeRemoveParams => J.record(WRITTEN, "WorktreeRemoveParams", v, d) as WorktreeRemoveParams;
export const readWriteParams = (v: unknown, d?: WriteParams): WriteParams => J.record(WRITTEN, "WriteParams", v, d) as WriteParams;

// Records that exist only as JSON for now; they get their fields when their
// C++ struct is listed in the table.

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

// The record of each method's result and each event's data, where it has a
// reader: the link reads them by name, so a record's own reader function is
// bundled only where a view calls it.
export const RESULT_RECORDS: { readonly [M in MethodName]?: string } = {
  "hello": "HelloResult",
  "events.want": "Empty",
  "projects.list": "ProjectList",
  "files.tree": "TreeResult",
  "files.read": "ReadResult",
  "files.search": "StreamResult",
  "files.names": "NamesResult",
  "files.find": "StreamResult",
  "files.todos": "StreamResult",
  "history.list": "HistoryList",
  "history.folder": "HistoryFolder",
  "history.read": "ReadResult",
  "term.list": "TermList",
  "term.attach": "TermAttachResult",
  "runs.list": "RunList",
  "sessions.list": "SessionList",
  "limits.get": "Limits",
  "sessions.stats": "SessionStatsList",
  "requests.list": "RequestList",
  "vcs.repos": "RepoList",
  "vcs.status": "StatusResult",
  "vcs.diff": "DiffResult",
  "vcs.log": "LogResult",
  "vcs.show": "CommitDetail",
  "vcs.compareBranches": "CompareBranchesResult",
  "vcs.worktreeDiff": "WorktreeDiff",
  "vcs.branchSummary": "BranchSummary",
  "vcs.patch": "DiffResult",
  "vcs.blame": "BlameResult",
  "vcs.lineLog": "LineLogResult",
  "vcs.fileAt": "FileAtResult",
  "vcs.branches": "BranchList",
  "lsp.status": "LSPStatusResult",
  "checks.get": "ChecksState",
  "checks.output": "CheckOutput",
  "team.tree": "TeamState",
  "usage.get": "Usage",
  "devices.list": "DeviceList",
  "push.status": "PushStatus",
  "push.subscribe": "Empty",
  "push.unsubscribe": "Empty",
  "push.set": "Empty",
  "push.test": "Empty",
  "push.showing": "Empty",
  "app.whatsNew": "WhatsNew",
  "projects.open": "Project",
  "files.browse": "BrowseResult",
  "projects.rename": "Project",
  "projects.close": "Empty",
  "projects.closed": "ProjectList",
  "projects.setPullMode": "Project",
  "projects.setFormatOnSave": "Project",
  "projects.setRerunOnSave": "Project",
  "files.write": "StreamResult",
  "files.watch": "Empty",
  "files.create": "Empty",
  "files.rename": "Empty",
  "files.copy": "Empty",
  "files.compareFolders": "FolderDiff",
  "files.delete": "Empty",
  "files.download": "ReadResult",
  "files.reveal": "Empty",
  "files.upload": "StreamResult",
  "files.replacePreview": "ReplacePreview",
  "files.replace": "ReplaceResult",
  "history.restore": "Empty",
  "term.open": "Terminal",
  "term.input": "Empty",
  "term.resize": "Empty",
  "term.rename": "Terminal",
  "term.close": "Empty",
  "runs.save": "RunConfig",
  "runs.delete": "Empty",
  "runs.start": "Terminal",
  "runs.told": "Empty",
  "debug.start": "DebugStarted",
  "debug.stop": "Empty",
  "debug.continue": "Empty",
  "debug.next": "Empty",
  "debug.stepIn": "Empty",
  "debug.stepOut": "Empty",
  "debug.pause": "Empty",
  "debug.runTo": "Empty",
  "debug.threads": "DebugThreads",
  "debug.startTest": "DebugStarted",
  "debug.adapters": "DebugAdapters",
  "tests.start": "TestStarted",
  "tests.startOne": "TestStarted",
  "tests.stop": "Empty",
  "tests.status": "TestTree",
  "tests.output": "TestOutput",
  "tests.history": "TestHistory",
  "tests.coverage": "Coverage",
  "debug.evaluate": "DebugVariable",
  "debug.stack": "DebugStack",
  "debug.scopes": "DebugScopes",
  "debug.setVariable": "DebugVariable",
  "debug.variables": "DebugVariables",
  "debug.status": "DebugState",
  "debug.breakpoints": "DebugBreakpoints",
  "debug.setBreakpoints": "DebugBreakpoints",
  "sessions.start": "Session",
  "sessions.preview": "SessionPreview",
  "sessions.resume": "Session",
  "sessions.listEarlier": "EarlierList",
  "sessions.search": "SessionSearchResult",
  "sessions.transcript": "TranscriptResult",
  "sessions.turns": "TurnsPage",
  "sessions.rename": "Session",
  "sessions.pin": "Session",
  "sessions.queue": "Session",
  "sessions.restart": "Session",
  "sessions.moveTo": "Session",
  "sessions.end": "Empty",
  "sessions.attachImage": "AttachImageResult",
  "requests.answer": "PendingRequest",
  "vcs.applyPatch": "ApplyPatchResult",
  "vcs.stage": "Empty",
  "vcs.revert": "Empty",
  "vcs.unstage": "Empty",
  "vcs.hunk": "Empty",
  "vcs.undoHunk": "Empty",
  "vcs.commit": "CommitResult",
  "vcs.lastCommit": "LastCommit",
  "vcs.init": "Empty",
  "vcs.unlock": "Empty",
  "vcs.fetch": "GitOutput",
  "vcs.pull": "PullResult",
  "vcs.pushPlan": "PushPlan",
  "vcs.push": "GitOutput",
  "vcs.worktrees.list": "WorktreeList",
  "vcs.worktrees.create": "Worktree",
  "vcs.worktrees.remove": "Empty",
  "vcs.worktrees.ignored": "IgnoredFiles",
  "vcs.worktrees.prune": "PruneResult",
  "vcs.mergePreview": "MergeState",
  "vcs.merge": "MergeResult",
  "vcs.conflicts": "ConflictList",
  "vcs.resolve": "Empty",
  "vcs.abort": "Empty",
  "vcs.continue": "OperationResult",
  "vcs.skip": "OperationResult",
  "vcs.refs": "RefList",
  "vcs.switch": "Empty",
  "vcs.branchCreate": "Empty",
  "vcs.branchRename": "Empty",
  "vcs.branchDelete": "BranchDeleted",
  "vcs.cherryPick": "OperationResult",
  "vcs.revertCommit": "OperationResult",
  "vcs.reset": "Empty",
  "vcs.resetPreview": "ResetPreview",
  "vcs.integrate": "OperationResult",
  "vcs.rebase": "OperationResult",
  "vcs.tagCreate": "Empty",
  "vcs.tagPush": "GitOutput",
  "vcs.tagDelete": "TagDeleted",
  "vcs.tagRestore": "Empty",
  "vcs.stashes": "StashList",
  "vcs.stash": "Empty",
  "vcs.unstash": "OperationResult",
  "vcs.stashBranch": "OperationResult",
  "vcs.bisect": "BisectState",
  "vcs.bisectStart": "BisectState",
  "vcs.bisectMark": "BisectState",
  "vcs.stashDrop": "StashDropped",
  "vcs.stashRestore": "Empty",
  "vcs.shelves": "ShelfList",
  "vcs.shelve": "Shelf",
  "vcs.unshelve": "UnshelveResult",
  "vcs.shelfDiff": "DiffResult",
  "vcs.shelfDrop": "Empty",
  "review.comments": "ReviewCommentList",
  "review.addComment": "ReviewCommentList",
  "review.editComment": "ReviewCommentList",
  "review.deleteComments": "ReviewCommentList",
  "review.markSent": "ReviewCommentList",
  "review.resolveComments": "ReviewCommentList",
  "lsp.sync": "LSPSyncResult",
  "lsp.close": "Empty",
  "lsp.hover": "LSPHover",
  "lsp.definition": "LSPLocations",
  "lsp.external": "LSPExternalFile",
  "lsp.references": "LSPLocations",
  "lsp.implementation": "LSPLocations",
  "lsp.typeDefinition": "LSPLocations",
  "lsp.hierarchy": "LSPHierarchy",
  "lsp.codeActions": "LSPActions",
  "lsp.prepareRename": "LSPPrepareRename",
  "lsp.rename": "LSPAction",
  "lsp.willMove": "LSPAction",
  "lsp.moved": "Empty",
  "lsp.signatureHelp": "LSPSignatureHelp",
  "lsp.inlayHints": "LSPInlayHints",
  "lsp.completion": "LSPCompletion",
  "lsp.completionDoc": "LSPCompletionDoc",
  "lsp.format": "LSPEdits",
  "lsp.folds": "LSPFolds",
  "lsp.selectionRanges": "LSPSelectionRanges",
  "lsp.symbols": "LSPDocumentSymbols",
  "lsp.workspaceSymbols": "LSPWorkspaceSymbols",
  "lsp.restart": "Empty",
  "checks.allow": "Empty",
  "checks.run": "Empty",
  "team.results": "ResultList",
  "team.roles.list": "RoleList",
  "team.roles.save": "RoleList",
  "team.roles.delete": "RoleList",
  "team.approveSpawn": "Empty",
  "team.setSpawnAsk": "Project",
  "usage.setStatusLine": "Usage",
  "devices.rename": "Empty",
  "devices.setRole": "Empty",
  "devices.confirm": "Empty",
  "devices.revoke": "RevokeResult",
  "devices.startPairing": "PairingLink",
  "devices.verify": "Empty",
  "devices.keys": "DeviceKeys",
  "devices.grantChallenge": "GrantChallenge",
  "devices.audit": "AuditList",
  "devices.auditDownload": "StreamResult",
  "devices.setEmailPairing": "Empty",
  "remote.get": "RemoteState",
  "remote.set": "RemoteState",
  "remote.retry": "Empty",
  "remote.desktops": "DesktopList",
  "remote.removeDesktop": "RemovedDesktop",
  "remote.joinCode": "JoinCode",
  "remote.deleteAccount": "AccountDeleted",
  "settings.get": "Settings",
  "settings.set": "Settings",
  "settings.setModel": "Project",
  "settings.setProvider": "Project",
  "state.notices": "StateNoticeList",
  "state.dismiss": "Empty",
  "state.reveal": "Empty",
  "templates.list": "LiveTemplates",
  "templates.set": "LiveTemplates",
  "keys.list": "KeyList",
  "keys.set": "KeyList",
  "keys.remove": "KeyList",
  "providers.list": "ProviderList",
  "providers.set": "ProviderList",
  "providers.remove": "ProviderList",
  "providers.test": "Empty",
  "providers.models": "ProviderModels",
  "providers.status": "ProviderStatus",
  "providers.pull": "Empty",
  "providers.cancelPull": "Empty",
  "claude.status": "ClaudeStatus",
  "host.status": "HostStatus",
  "host.updateStatus": "UpdateStatus",
  "host.checkUpdate": "UpdateStatus",
  "host.install": "UpdateStatus",
  "host.restart": "UpdateStatus",
  "host.quit": "Empty",
  "host.autostart": "Autostart",
  "host.setAutostart": "Autostart",
  "host.logs": "LogTail",
  "host.logsDownload": "StreamResult",
  "host.doctor": "DoctorReport",
};
export const EVENT_RECORDS: { readonly [E in EventName]?: string } = {
  "host.notice": "Notice",
  "host.update": "UpdateStatus",
  "settings.changed": "Settings",
  "templates.changed": "Empty",
  "providers.changed": "ProviderList",
  "provider.status": "ProviderStatus",
  "files.changed": "FilesChanged",
  "vcs.changed": "CheckoutParams",
  "vcs.repos": "ProjectParams",
  "review.changed": "CheckoutParams",
  "check.changed": "CheckRun",
  "term.renamed": "Terminal",
  "term.resized": "TermResized",
  "session.changed": "Session",
  "session.exited": "SessionExited",
  "request.opened": "PendingRequest",
  "request.changed": "PendingRequest",
  "limits.changed": "Limits",
  "usage.changed": "Usage",
  "team.changed": "TeamState",
  "lsp.status": "LSPServer",
  "lsp.diagnostics": "LSPFileDiagnostics",
  "runs.changed": "ProjectParams",
  "debug.state": "DebugState",
  "debug.breakpointsChanged": "ProjectParams",
  "tests.changed": "TestSummary",
  "device.changed": "Device",
};
export const readRecord = (name: string, v: unknown): unknown => J.record(SCHEMA, name, v);
