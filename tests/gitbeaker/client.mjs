// Runs @gitbeaker/rest against the fake server's GitLab dialect and prints what it got as one JSON object.
// GITLAB_HOST is the fake's address; GITLAB_TOKEN a token it knows.
import { Gitlab } from '@gitbeaker/rest';

const host = process.env.GITLAB_HOST;
const api = new Gitlab({ host, token: process.env.GITLAB_TOKEN });
const out = {};

// The status a refused request ended with.
async function refusal(call) {
  try {
    await call();
    return 0;
  } catch (e) {
    return e.cause?.response?.status ?? -1;
  }
}

const projects = await api.Projects.all({ membership: true, perPage: 100, orderBy: 'path', sort: 'asc',
                                          pagination: 'offset' });
out.projects = projects.length;
out.nested = projects.filter((p) => p.namespace.full_path === 'Docker/sub').map((p) => p.path_with_namespace);
const project = await api.Projects.show('Docker/sub/app');
out.shown = { visibility: project.visibility, namespace: project.namespace.full_path, path: project.path };
const byNumber = await api.Projects.show(project.id);
out.sameByNumber = byNumber.path_with_namespace === project.path_with_namespace;
const hooks = await api.ProjectHooks.all(project.id);
out.hooks = hooks.length;
const added = await api.ProjectHooks.add(project.id, 'https://k.example.com/listener/gitlab/stack/x/deploy',
                                         { pushEvents: true, token: 's3cret', enableSslVerification: true });
out.added = { url: added.url, push: added.push_events, ssl: added.enable_ssl_verification,
              tokenShown: JSON.stringify(added).includes('s3cret') };
await api.ProjectHooks.remove(project.id, added.id);
out.afterRemove = (await api.ProjectHooks.all(project.id)).length;
const edited = await api.Projects.edit('Docker/sub/app', { removeSourceBranchAfterMerge: true });
out.edited = edited.remove_source_branch_after_merge;
const ns = await api.Namespaces.show('Docker/sub');
out.namespace = { kind: ns.kind, fullPath: ns.full_path };
const created = await api.Projects.create({ name: 'made', path: 'made', namespaceId: ns.id, visibility: 'internal',
                                            initializeWithReadme: false });
out.created = { fullPath: created.path_with_namespace, visibility: created.visibility };
out.user = (await api.Users.showCurrentUser()).username;
out.refused = await refusal(() => new Gitlab({ host, token: 'wrong' }).Projects.all({ membership: true }));
out.missing = await refusal(() => api.Projects.show('Docker/nope'));
console.log(JSON.stringify(out));
