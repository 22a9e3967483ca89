// A client of GET /v1/logs, typed by docs/openapi.yaml (generated/api.d.ts is made
// from it by openapi-typescript): it follows the log with a cursor and a long
// poll on one kept connection, and tells a refusal by its problem code.
//
//   node follow_logs.js refused URL CODE   the refusal must be a problem document with CODE
//   node follow_logs.js follow URL N TEXT  follow until N entries holding TEXT have come
import type { components, paths } from "./generated/api.js";

type FollowLogs = paths["/v1/logs"]["get"];
type LogsQuery = NonNullable<FollowLogs["parameters"]["query"]>;
type LogPage = FollowLogs["responses"][200]["content"]["application/json"];
type LogEntry = components["schemas"]["LogEntry"];
type Problem = components["schemas"]["Problem"];
type ProblemCode = components["schemas"]["ProblemCode"];

type Answer = { ok: true; page: LogPage } | { ok: false; status: number; problem: Problem };

const PROBLEM_TYPE = "application/problem+json";

async function getLogs(base: string, query: LogsQuery): Promise<Answer> {
  const url = new URL("/v1/logs", base);
  if (query.after !== undefined) url.searchParams.set("after", String(query.after));
  if (query.wait !== undefined) url.searchParams.set("wait", String(query.wait));
  // No body and no Content-Type: a form's type would be refused.
  const reply = await fetch(url, { signal: AbortSignal.timeout(((query.wait ?? 0) + 30) * 1000) });
  const type = reply.headers.get("content-type") ?? "";
  if (reply.status === 200 && type === "application/json") return { ok: true, page: (await reply.json()) as LogPage };
  if (type !== PROBLEM_TYPE) throw new Error(`GET ${url}: ${reply.status} with ${type}, not a problem document`);
  return { ok: false, status: reply.status, problem: (await reply.json()) as Problem };
}

async function page(base: string, query: LogsQuery): Promise<LogPage> {
  const answer = await getLogs(base, query);
  if (!answer.ok) throw new Error(`refused ${answer.status} ${answer.problem.code}: ${answer.problem.detail}`);
  return answer.page;
}

// From the log's end as it is now, the entries with `text` in them as they come,
// until `wanted` have, by long polls; every page follows on from its cursor, one
// seq after another.
async function follow(base: string, wanted: number, text: string): Promise<LogEntry[]> {
  const seen: LogEntry[] = [];
  let after = (await page(base, {})).next;
  for (let polls = 1; seen.length < wanted; ++polls) {
    if (polls > 100) throw new Error(`only ${seen.length} of ${wanted} entries with ${JSON.stringify(text)} came`);
    const { entries, next, missed } = await page(base, { after, wait: 30 });
    let expected = after + missed + 1;
    for (const entry of entries) {
      if (entry.seq !== expected) throw new Error(`entry ${entry.seq} after ${after}, expected ${expected}`);
      expected = entry.seq + 1;
      if (entry.text.includes(text)) seen.push(entry);
    }
    after = next;
  }
  return seen;
}

async function refused(base: string, code: ProblemCode): Promise<void> {
  const answer = await getLogs(base, { after: 0 });
  if (answer.ok) throw new Error("the request was served; a refusal was expected");
  const { problem } = answer;
  if (problem.code !== code || problem.status !== answer.status || problem.detail === "")
    throw new Error(`problem ${JSON.stringify(problem)}, expected the code ${code}`);
  console.log(`refused ${problem.status} ${problem.code}: ${problem.detail}`);
}

async function main(args: string[]): Promise<void> {
  const [command, base, ...rest] = args;
  if (command === "refused" && base && rest[0]) return refused(base, rest[0] as ProblemCode);
  if (command === "follow" && base && rest[0] && rest[1]) {
    for (const entry of await follow(base, Number(rest[0]), rest[1]))
      console.log(`${entry.seq} ${entry.time} ${entry.source} run ${entry.run}: ${entry.text}`);
    return;
  }
  throw new Error("usage: follow_logs.js refused URL CODE | follow URL N TEXT");
}

main(process.argv.slice(2)).catch((error: unknown) => {
  console.error(`follow_logs: ${error instanceof Error ? error.message : String(error)}`);
  process.exit(1);
});
