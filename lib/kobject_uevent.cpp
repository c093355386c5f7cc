// Uevents: the environment of an event (action, path, subsystem, the caller's and the set's
// variables, a sequence number), the set's filter, and the "add"/"remove" bookkeeping of the
// object; synthetic events written to an object's "uevent" file.
#include <orvex/kobject.h>
#include <orvex/atomic.h>
#include <orvex/ctype.h>
#include <orvex/kernel.h>
#include <orvex/errno.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

#undef pr_fmt
#define pr_fmt(fmt) "kobject: " fmt

extern "C" int kobject_uevent_net_broadcast(struct kobject *kobj, struct kobj_uevent_env *env,
					    const char *action_string, const char *devpath);

extern "C" {

const char *const kobject_actions[] = {
	"add", "remove", "change", "move", "online", "offline", "bind", "unbind",
};

constexpr int UUID_STRING_LEN = 36;

static int kobject_action_type(const char *buf, size_t count, enum kobject_action *type, const char **args)
{
	if (count && (buf[count - 1] == '\n' || buf[count - 1] == '\0'))
		count--;
	if (!count)
		return -EINVAL;
	size_t count_first;
	const char *args_start = strnchr(buf, count, ' ');
	if (args_start) {
		count_first = (size_t)(args_start - buf);
		args_start = args_start + 1;
	} else {
		count_first = count;
	}
	for (int action = 0; action < (int)ARRAY_SIZE(kobject_actions); action++) {
		if (strncmp(kobject_actions[action], buf, count_first) != 0)
			continue;
		if (kobject_actions[action][count_first] != '\0')
			continue;
		if (args)
			*args = args_start;
		*type = (enum kobject_action)action;
		return 0;
	}
	return -EINVAL;
}

static bool is_ascii_alnum(char c)
{
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

static const char *action_arg_word_end(const char *buf, const char *buf_end, char delim)
{
	const char *next = buf;
	while (next <= buf_end && *next != delim)
		if (!is_ascii_alnum(*next++))
			return nullptr;
	if (next == buf)
		return nullptr;
	return next;
}

static bool uuid_string_valid(const char *s)
{
	for (int i = 0; i < UUID_STRING_LEN; i++) {
		if (i == 8 || i == 13 || i == 18 || i == 23) {
			if (s[i] != '-')
				return false;
		} else if (!isxdigit(s[i])) {
			return false;
		}
	}
	return true;
}

static int kobject_action_args(const char *buf, size_t count, struct kobj_uevent_env **ret_env)
{
	if (count && (buf[count - 1] == '\n' || buf[count - 1] == '\0'))
		count--;
	if (!count)
		return -EINVAL;
	auto *env = static_cast<struct kobj_uevent_env *>(kzalloc(sizeof(struct kobj_uevent_env), GFP_KERNEL));
	if (!env)
		return -ENOMEM;
	// The first argument is a UUID.
	if (count < UUID_STRING_LEN || !uuid_string_valid(buf) ||
	    add_uevent_var(env, "SYNTH_UUID=%.*s", UUID_STRING_LEN, buf))
		goto out;
	{
		const char *buf_end = buf + count - 1;
		buf += UUID_STRING_LEN;
		// Then " KEY=value" pairs, letters and digits only.
		while (buf <= buf_end) {
			if (*buf++ != ' ')
				goto out;
			const char *key = buf;
			const char *next = action_arg_word_end(buf, buf_end, '=');
			if (!next || next > buf_end || *next != '=')
				goto out;
			int key_len = (int)(next - buf);
			buf = next + 1;
			if (buf > buf_end)
				goto out;
			next = action_arg_word_end(buf, buf_end, ' ');
			if (!next)
				goto out;
			if (add_uevent_var(env, "SYNTH_ARG_%.*s=%.*s", key_len, key, (int)(next - buf), buf))
				goto out;
			buf = next;
		}
	}
	*ret_env = env;
	return 0;
out:
	kfree(env);
	return -EINVAL;
}

// Drops every "MODALIAS=" variable: unbinding makes them stale.
static void zap_modalias_env(struct kobj_uevent_env *env)
{
	static const char modalias_prefix[] = "MODALIAS=";
	for (int i = 0; i < env->envp_idx;) {
		if (strncmp(env->envp[i], modalias_prefix, sizeof(modalias_prefix) - 1)) {
			i++;
			continue;
		}
		size_t len = strlen(env->envp[i]) + 1;
		if (i != env->envp_idx - 1) {
			memmove(env->envp[i], env->envp[i + 1], (size_t)(env->buflen - (env->envp[i + 1] - env->envp[0])));
			for (int j = i; j < env->envp_idx - 1; j++)
				env->envp[j] = env->envp[j + 1] - len;
		}
		env->envp_idx--;
		env->buflen -= (int)len;
	}
}

} // extern "C"

extern "C" {

u64 uevent_seqnum;
int (*kobject_uevent_hook)(struct kobject *kobj, enum kobject_action action, struct kobj_uevent_env *env);

int add_uevent_var(struct kobj_uevent_env *env, const char *format, ...)
{
	if (env->envp_idx >= (int)ARRAY_SIZE(env->envp)) {
		WARN(1, KERN_ERR "add_uevent_var: too many keys\n");
		return -ENOMEM;
	}
	va_list args;
	va_start(args, format);
	int len = vsnprintf(&env->buf[env->buflen], sizeof(env->buf) - (size_t)env->buflen, format, args);
	va_end(args);
	if (len >= (int)(sizeof(env->buf) - (size_t)env->buflen)) {
		WARN(1, KERN_ERR "add_uevent_var: buffer size too small\n");
		return -ENOMEM;
	}
	env->envp[env->envp_idx++] = &env->buf[env->buflen];
	env->buflen += len + 1;
	return 0;
}

int kobject_uevent_env(struct kobject *kobj, enum kobject_action action, char *envp_ext[])
{
	struct kobj_uevent_env *env = nullptr;
	const char *action_string = kobject_actions[action];
	const char *devpath = nullptr;
	const char *subsystem;
	struct kobject *top_kobj;
	struct kset *kset;
	const struct kset_uevent_ops *uevent_ops;
	int retval = 0;

	// "remove" is recorded first, whatever happens below, so that deleting the object does
	// not announce it a second time.
	if (action == KOBJ_REMOVE)
		kobj->state_remove_uevent_sent = 1;
	pr_debug("'%s' (%p): %s\n", kobject_name(kobj), kobj, __func__);

	top_kobj = kobj;
	while (!top_kobj->kset && top_kobj->parent)
		top_kobj = top_kobj->parent;
	if (!top_kobj->kset) {
		pr_debug("'%s' (%p): %s: attempted to send uevent without kset!\n", kobject_name(kobj), kobj, __func__);
		return -EINVAL;
	}
	kset = top_kobj->kset;
	uevent_ops = kset->uevent_ops;

	if (kobj->uevent_suppress) {
		pr_debug("'%s' (%p): %s: uevent_suppress caused the event to drop!\n", kobject_name(kobj), kobj, __func__);
		return 0;
	}
	if (uevent_ops && uevent_ops->filter && !uevent_ops->filter(kobj)) {
		pr_debug("'%s' (%p): %s: filter function caused the event to drop!\n", kobject_name(kobj), kobj, __func__);
		return 0;
	}
	if (uevent_ops && uevent_ops->name)
		subsystem = uevent_ops->name(kobj);
	else
		subsystem = kobject_name(&kset->kobj);
	if (!subsystem) {
		pr_debug("'%s' (%p): %s: unset subsystem caused the event to drop!\n", kobject_name(kobj), kobj, __func__);
		return 0;
	}

	env = static_cast<struct kobj_uevent_env *>(kzalloc(sizeof(struct kobj_uevent_env), GFP_KERNEL));
	if (!env)
		return -ENOMEM;
	devpath = kobject_get_path(kobj, GFP_KERNEL);
	if (!devpath) {
		retval = -ENOENT;
		goto exit;
	}
	retval = add_uevent_var(env, "ACTION=%s", action_string);
	if (retval)
		goto exit;
	retval = add_uevent_var(env, "DEVPATH=%s", devpath);
	if (retval)
		goto exit;
	retval = add_uevent_var(env, "SUBSYSTEM=%s", subsystem);
	if (retval)
		goto exit;
	if (envp_ext) {
		for (int i = 0; envp_ext[i]; i++) {
			retval = add_uevent_var(env, "%s", envp_ext[i]);
			if (retval)
				goto exit;
		}
	}
	if (uevent_ops && uevent_ops->uevent) {
		retval = uevent_ops->uevent(kobj, env);
		if (retval) {
			pr_debug("'%s' (%p): %s: uevent() returned %d\n", kobject_name(kobj), kobj, __func__, retval);
			goto exit;
		}
	}
	switch (action) {
	case KOBJ_ADD:
		kobj->state_add_uevent_sent = 1;
		break;
	case KOBJ_UNBIND:
		zap_modalias_env(env);
		break;
	default:
		break;
	}
	retval = add_uevent_var(env, "SEQNUM=%llu",
				(unsigned long long)__atomic_add_fetch(&uevent_seqnum, 1, __ATOMIC_SEQ_CST));
	if (retval)
		goto exit;
	if (kobject_uevent_hook)
		kobject_uevent_hook(kobj, action, env);
	retval = kobject_uevent_net_broadcast(kobj, env, action_string, devpath);
exit:
	kfree(devpath);
	kfree(env);
	return retval;
}

int kobject_uevent(struct kobject *kobj, enum kobject_action action)
{
	return kobject_uevent_env(kobj, action, nullptr);
}

int kobject_synth_uevent(struct kobject *kobj, const char *buf, size_t count)
{
	static const char *const no_uuid_envp[] = { "SYNTH_UUID=0", nullptr };
	enum kobject_action action;
	const char *action_args;
	struct kobj_uevent_env *env;
	const char *msg = nullptr;
	int r;

	r = kobject_action_type(buf, count, &action, &action_args);
	if (r) {
		msg = "unknown uevent action string";
		goto out;
	}
	if (!action_args) {
		r = kobject_uevent_env(kobj, action, const_cast<char **>(no_uuid_envp));
		goto out;
	}
	r = kobject_action_args(action_args, count - (size_t)(action_args - buf), &env);
	if (r == -EINVAL) {
		msg = "incorrect uevent action arguments";
		goto out;
	}
	if (r)
		goto out;
	// A NULL-terminated list of the parsed variables; a full table leaves no slot for the
	// terminator, and the event could not carry its own variables anyway.
	if (env->envp_idx >= UEVENT_NUM_ENVP) {
		kfree(env);
		r = -ENOMEM;
		goto out;
	}
	env->envp[env->envp_idx] = nullptr;
	r = kobject_uevent_env(kobj, action, env->envp);
	kfree(env);
out:
	if (r) {
		char *devpath = kobject_get_path(kobj, GFP_KERNEL);
		pr_warn("synth uevent: %s: %s\n", devpath ? devpath : "unknown device",
			msg ? msg : "failed to send uevent");
		kfree(devpath);
	}
	return r;
}

} // extern "C"
