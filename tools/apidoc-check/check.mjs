// The API documentation checked by other people's tools, for the program
// test of the documentation page. Each step prints one JSON object:
//   node check.mjs document <doc.json>
//     swagger-parser's validation of the document as served (the Swagger
//     2.0 schema and the parser's own rules: unique operation ids, declared
//     path parameters, ...): {"valid": true} or {"valid": false, "error": ...};
//   node check.mjs answers <doc.json> <answers.json>
//     each answer ({method, path, status, type, body}; path as the document
//     names it) against the document: the status declared, the media type
//     among the operation's "produces", and, where the response has a
//     schema, the body valid by ajv: {"checked": n, "failures": [...]};
//     a schema's members that are always written ("x-always-present") are
//     required of an answer, and a success with a JSON body needs a schema;
//   node check.mjs requests <doc.json> <requests.json>
//     each request body ({method, path, body}) against its operation's
//     body parameter, whose "required" members a client must send:
//     {"checked": n, "failures": [...]}.
// Swagger's "x-nullable" lets a member be null.
import SwaggerParser from '@apidevtools/swagger-parser';
import Ajv from 'ajv';
import { readFileSync } from 'node:fs';

const [step, docFile, answersFile] = process.argv.slice(2);
const doc = JSON.parse(readFileSync(docFile, 'utf8'));

if (step === 'document') {
  try {
    await SwaggerParser.validate(structuredClone(doc));
    console.log(JSON.stringify({ valid: true }));
  } catch (e) {
    console.log(JSON.stringify({ valid: false, error: String(e.message ?? e) }));
  }
} else if (step === 'answers' || step === 'requests') {
  // The document's own references ("#/definitions/...") resolve inside each
  // schema handed to ajv, so records that hold themselves stay finite.
  const ajv = new Ajv({ strict: false, allErrors: true });
  const forAnswers = step === 'answers';
  const definitions = Object.fromEntries(
    Object.entries(doc.definitions ?? {}).map(([name, schema]) => [name, forAjv(schema, forAnswers)]));
  const compiled = new Map();
  const validator = (key, schema) => {
    if (!compiled.has(key)) compiled.set(key, ajv.compile({ ...forAjv(schema, forAnswers), definitions }));
    return compiled.get(key);
  };
  const items = JSON.parse(readFileSync(answersFile, 'utf8'));
  const failures = [];
  for (const a of items) {
    const where = `${a.method} ${a.path}`;
    const op = doc.paths?.[a.path]?.[a.method.toLowerCase()];
    if (!op) {
      failures.push(`${where}: not in the document`);
      continue;
    }
    if (!forAnswers) {
      const param = (op.parameters ?? []).find((p) => p.in === 'body');
      if (!param) {
        failures.push(`${where}: takes no body`);
        continue;
      }
      const check = validator(`${where} body`, param.schema);
      if (!check(JSON.parse(a.body)))
        failures.push(`${where}: body against its schema: ${ajv.errorsText(check.errors)}`);
      continue;
    }
    const response = op.responses?.[String(a.status)];
    if (!response) {
      failures.push(`${where}: status ${a.status} is not declared (${Object.keys(op.responses ?? {}).join(', ')})`);
      continue;
    }
    const media = (a.type ?? '').split(';')[0].trim().toLowerCase();
    const produces = (op.produces ?? doc.produces ?? []).map((t) => t.toLowerCase());
    if (media !== '' && !produces.includes(media))
      failures.push(`${where}: ${a.status} of type ${media}, not among ${produces.join(', ')}`);
    if (response.schema) {
      let body;
      try {
        body = JSON.parse(a.body);
      } catch {
        failures.push(`${where}: ${a.status} has a schema but its body is not JSON: ${a.body.slice(0, 200)}`);
        continue;
      }
      const check = validator(`${where} ${a.status}`, response.schema);
      if (!check(body)) failures.push(`${where}: ${a.status} body against its schema: ${ajv.errorsText(check.errors)}`);
    } else if (a.status >= 200 && a.status < 300 && media.includes('json') && (a.body ?? '').trim() !== '') {
      // A success that writes JSON says its form.
      failures.push(`${where}: ${a.status} answers a JSON body the document gives no schema: ${a.body.slice(0, 200)}`);
    }
  }
  console.log(JSON.stringify({ checked: items.length, failures }));
} else {
  console.error(`unknown step ${step}`);
  process.exit(2);
}

// A Swagger schema as ajv reads it: "x-nullable" allows null; for an answer
// the members always written are required, for a request the members a
// client must send.
function forAjv(schema, forAnswers) {
  if (Array.isArray(schema)) return schema.map((s) => forAjv(s, forAnswers));
  if (schema === null || typeof schema !== 'object') return schema;
  const out = {};
  for (const [k, v] of Object.entries(schema)) {
    if (k === 'example' || k === 'x-always-present' || k === 'x-nullable' || k === 'required') continue;
    out[k] = k === 'properties' || k === 'definitions'
      ? Object.fromEntries(Object.entries(v).map(([name, s]) => [name, forAjv(s, forAnswers)]))
      : forAjv(v, forAnswers);
  }
  const required = forAnswers ? schema['x-always-present'] : schema.required;
  if (Array.isArray(required) && required.length > 0) out.required = required;
  if (schema['x-nullable'] === true) return { anyOf: [{ type: 'null' }, out] };
  return out;
}
