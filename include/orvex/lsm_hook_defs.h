// The security hook table: one row per hook, included several times with LSM_HOOK defined
// to generate the handler types, the dispatch rows, the wrapper declarations and the wrappers.
//
// LSM_HOOK(RET, DEFAULT, NAME, WRAPPER, FORM, PRIV, PARAMS, ARGS)
//   RET      int for a decision hook, void for a broadcast hook
//   DEFAULT  the wrapper's result when no handler decides (for an own-rule hook: its start value)
//   NAME     the hook; WRAPPER the framework entry point that dispatches it
//   FORM     gen   the wrapper is generated from this row (plain decision or broadcast dispatch)
//            hand  the wrapper has this row's arguments but is written by hand (a rule of its
//                  own, a blob, an out-parameter)
//            none  the wrapper takes other arguments, or the hook is dispatched from inside
//                  another wrapper; it is declared by hand where it exists
//   PRIV     the private-inode short-cut: PRIV_NONE or the object whose inode is tested
//   PARAMS   the handler's (and, for gen and hand rows, the wrapper's) parameters
//   ARGS     the same names, passed on unchanged
//
// No guard: every includer defines LSM_HOOK and undefines it afterwards.

// Decision hooks with default 0.
LSM_HOOK(int, 0, binder_set_context_mgr, security_binder_set_context_mgr, gen, PRIV_NONE,
	 (const struct cred *mgr), (mgr))
LSM_HOOK(int, 0, binder_transaction, security_binder_transaction, gen, PRIV_NONE,
	 (const struct cred *from, const struct cred *to), (from, to))
LSM_HOOK(int, 0, binder_transfer_binder, security_binder_transfer_binder, gen, PRIV_NONE,
	 (const struct cred *from, const struct cred *to), (from, to))
LSM_HOOK(int, 0, binder_transfer_file, security_binder_transfer_file, gen, PRIV_NONE,
	 (const struct cred *from, const struct cred *to, const struct file *file), (from, to, file))
LSM_HOOK(int, 0, ptrace_access_check, security_ptrace_access_check, gen, PRIV_NONE,
	 (struct task_struct *child, unsigned int mode), (child, mode))
LSM_HOOK(int, 0, ptrace_traceme, security_ptrace_traceme, gen, PRIV_NONE,
	 (struct task_struct *parent), (parent))
LSM_HOOK(int, 0, capget, security_capget, gen, PRIV_NONE,
	 (const struct task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable,
	  kernel_cap_t *permitted),
	 (target, effective, inheritable, permitted))
LSM_HOOK(int, 0, capset, security_capset, gen, PRIV_NONE,
	 (struct cred *new_, const struct cred *old, const kernel_cap_t *effective,
	  const kernel_cap_t *inheritable, const kernel_cap_t *permitted),
	 (new_, old, effective, inheritable, permitted))
LSM_HOOK(int, 0, capable, security_capable, gen, PRIV_NONE,
	 (const struct cred *cred, struct user_namespace *ns, int cap, unsigned int opts),
	 (cred, ns, cap, opts))
LSM_HOOK(int, 0, quotactl, security_quotactl, gen, PRIV_NONE,
	 (int cmds, int type, int id, const struct super_block *sb), (cmds, type, id, sb))
LSM_HOOK(int, 0, quota_on, security_quota_on, gen, PRIV_NONE, (struct dentry *dentry), (dentry))
LSM_HOOK(int, 0, syslog, security_syslog, gen, PRIV_NONE, (int type), (type))
LSM_HOOK(int, 0, settime, security_settime64, gen, PRIV_NONE,
	 (const struct timespec64 *ts, const struct timezone *tz), (ts, tz))
LSM_HOOK(int, 0, bprm_creds_for_exec, security_bprm_creds_for_exec, gen, PRIV_NONE,
	 (struct orvex_binprm *bprm), (bprm))
LSM_HOOK(int, 0, bprm_creds_from_file, security_bprm_creds_from_file, gen, PRIV_NONE,
	 (struct orvex_binprm *bprm, const struct file *file), (bprm, file))
LSM_HOOK(int, 0, bprm_check_security, security_bprm_check, gen, PRIV_NONE,
	 (struct orvex_binprm *bprm), (bprm))
LSM_HOOK(int, 0, fs_context_submount, security_fs_context_submount, gen, PRIV_NONE,
	 (struct fs_context *fc, struct super_block *reference), (fc, reference))
LSM_HOOK(int, 0, fs_context_dup, security_fs_context_dup, gen, PRIV_NONE,
	 (struct fs_context *fc, struct fs_context *src_fc), (fc, src_fc))
LSM_HOOK(int, 0, sb_alloc_security, security_sb_alloc, none, PRIV_NONE,
	 (struct super_block *sb), (sb))
LSM_HOOK(int, 0, sb_eat_lsm_opts, security_sb_eat_lsm_opts, gen, PRIV_NONE,
	 (char *options, void **mnt_opts), (options, mnt_opts))
LSM_HOOK(int, 0, sb_mnt_opts_compat, security_sb_mnt_opts_compat, gen, PRIV_NONE,
	 (struct super_block *sb, void *mnt_opts), (sb, mnt_opts))
LSM_HOOK(int, 0, sb_remount, security_sb_remount, gen, PRIV_NONE,
	 (struct super_block *sb, void *mnt_opts), (sb, mnt_opts))
LSM_HOOK(int, 0, sb_kern_mount, security_sb_kern_mount, gen, PRIV_NONE,
	 (const struct super_block *sb), (sb))
LSM_HOOK(int, 0, sb_show_options, security_sb_show_options, gen, PRIV_NONE,
	 (struct seq_file *m, struct super_block *sb), (m, sb))
LSM_HOOK(int, 0, sb_statfs, security_sb_statfs, gen, PRIV_NONE, (struct dentry *dentry), (dentry))
LSM_HOOK(int, 0, sb_mount, security_sb_mount, gen, PRIV_NONE,
	 (const char *dev_name, const struct path *path, const char *type, unsigned long flags,
	  void *data),
	 (dev_name, path, type, flags, data))
LSM_HOOK(int, 0, sb_umount, security_sb_umount, gen, PRIV_NONE,
	 (struct vfsmount *mnt, int flags), (mnt, flags))
LSM_HOOK(int, 0, sb_pivotroot, security_sb_pivotroot, gen, PRIV_NONE,
	 (const struct path *old_path, const struct path *new_path), (old_path, new_path))
LSM_HOOK(int, 0, sb_clone_mnt_opts, security_sb_clone_mnt_opts, gen, PRIV_NONE,
	 (const struct super_block *oldsb, struct super_block *newsb, unsigned long kern_flags,
	  unsigned long *set_kern_flags),
	 (oldsb, newsb, kern_flags, set_kern_flags))
LSM_HOOK(int, 0, move_mount, security_move_mount, gen, PRIV_NONE,
	 (const struct path *from_path, const struct path *to_path), (from_path, to_path))
LSM_HOOK(int, 0, dentry_create_files_as, security_dentry_create_files_as, gen, PRIV_NONE,
	 (struct dentry *dentry, int mode, const struct qstr *name, const struct cred *old,
	  struct cred *new_),
	 (dentry, mode, name, old, new_))
LSM_HOOK(int, 0, path_unlink, security_path_unlink, gen, PRIV_PATH(dir),
	 (const struct path *dir, struct dentry *dentry), (dir, dentry))
LSM_HOOK(int, 0, path_mkdir, security_path_mkdir, gen, PRIV_PATH(dir),
	 (const struct path *dir, struct dentry *dentry, umode_t mode), (dir, dentry, mode))
LSM_HOOK(int, 0, path_rmdir, security_path_rmdir, gen, PRIV_PATH(dir),
	 (const struct path *dir, struct dentry *dentry), (dir, dentry))
LSM_HOOK(int, 0, path_mknod, security_path_mknod, gen, PRIV_PATH(dir),
	 (const struct path *dir, struct dentry *dentry, umode_t mode, unsigned int dev),
	 (dir, dentry, mode, dev))
LSM_HOOK(int, 0, path_truncate, security_path_truncate, gen, PRIV_PATH(path),
	 (const struct path *path), (path))
LSM_HOOK(int, 0, path_symlink, security_path_symlink, gen, PRIV_PATH(dir),
	 (const struct path *dir, struct dentry *dentry, const char *old_name),
	 (dir, dentry, old_name))
LSM_HOOK(int, 0, path_link, security_path_link, gen, PRIV_DENTRY(old_dentry),
	 (struct dentry *old_dentry, const struct path *new_dir, struct dentry *new_dentry),
	 (old_dentry, new_dir, new_dentry))
LSM_HOOK(int, 0, path_rename, security_path_rename, gen, PRIV_DENTRIES(old_dentry, new_dentry),
	 (const struct path *old_dir, struct dentry *old_dentry, const struct path *new_dir,
	  struct dentry *new_dentry, unsigned int flags),
	 (old_dir, old_dentry, new_dir, new_dentry, flags))
LSM_HOOK(int, 0, path_chmod, security_path_chmod, gen, PRIV_PATH(path),
	 (const struct path *path, umode_t mode), (path, mode))
LSM_HOOK(int, 0, path_chown, security_path_chown, gen, PRIV_PATH(path),
	 (const struct path *path, kuid_t uid, kgid_t gid), (path, uid, gid))
LSM_HOOK(int, 0, path_chroot, security_path_chroot, gen, PRIV_NONE,
	 (const struct path *path), (path))
LSM_HOOK(int, 0, path_notify, security_path_notify, gen, PRIV_NONE,
	 (const struct path *path, u64 mask, unsigned int obj_type), (path, mask, obj_type))
LSM_HOOK(int, 0, inode_alloc_security, security_inode_alloc, none, PRIV_NONE,
	 (struct inode *inode), (inode))
LSM_HOOK(int, 0, inode_init_security_anon, security_inode_init_security_anon, gen, PRIV_NONE,
	 (struct inode *inode, const struct qstr *name, const struct inode *context_inode),
	 (inode, name, context_inode))
LSM_HOOK(int, 0, inode_create, security_inode_create, gen, PRIV_INODE(dir),
	 (struct inode *dir, struct dentry *dentry, umode_t mode), (dir, dentry, mode))
LSM_HOOK(int, 0, inode_link, security_inode_link, gen, PRIV_DENTRY(old_dentry),
	 (struct dentry *old_dentry, struct inode *dir, struct dentry *new_dentry),
	 (old_dentry, dir, new_dentry))
LSM_HOOK(int, 0, inode_unlink, security_inode_unlink, gen, PRIV_DENTRY(dentry),
	 (struct inode *dir, struct dentry *dentry), (dir, dentry))
LSM_HOOK(int, 0, inode_symlink, security_inode_symlink, gen, PRIV_INODE(dir),
	 (struct inode *dir, struct dentry *dentry, const char *old_name), (dir, dentry, old_name))
LSM_HOOK(int, 0, inode_mkdir, security_inode_mkdir, gen, PRIV_INODE(dir),
	 (struct inode *dir, struct dentry *dentry, umode_t mode), (dir, dentry, mode))
LSM_HOOK(int, 0, inode_rmdir, security_inode_rmdir, gen, PRIV_DENTRY(dentry),
	 (struct inode *dir, struct dentry *dentry), (dir, dentry))
LSM_HOOK(int, 0, inode_mknod, security_inode_mknod, gen, PRIV_INODE(dir),
	 (struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev), (dir, dentry, mode, dev))
LSM_HOOK(int, 0, inode_rename, security_inode_rename, none, PRIV_NONE,
	 (struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
	  struct dentry *new_dentry),
	 (old_dir, old_dentry, new_dir, new_dentry))
LSM_HOOK(int, 0, inode_readlink, security_inode_readlink, gen, PRIV_DENTRY(dentry),
	 (struct dentry *dentry), (dentry))
LSM_HOOK(int, 0, inode_follow_link, security_inode_follow_link, gen, PRIV_INODE(inode),
	 (struct dentry *dentry, struct inode *inode, bool rcu), (dentry, inode, rcu))
LSM_HOOK(int, 0, inode_permission, security_inode_permission, gen, PRIV_INODE(inode),
	 (struct inode *inode, int mask), (inode, mask))
LSM_HOOK(int, 0, inode_setattr, security_inode_setattr, gen, PRIV_DENTRY(dentry),
	 (struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *attr), (idmap, dentry, attr))
LSM_HOOK(int, 0, inode_getattr, security_inode_getattr, gen, PRIV_PATH(path),
	 (const struct path *path), (path))
LSM_HOOK(int, 0, inode_xattr_skipcap, security_inode_xattr_skipcap, none, PRIV_NONE,
	 (const char *name), (name))
LSM_HOOK(int, 0, inode_setxattr, security_inode_setxattr, hand, PRIV_DENTRY(dentry),
	 (struct mnt_idmap *idmap, struct dentry *dentry, const char *name, const void *value,
	  size_t size, int flags),
	 (idmap, dentry, name, value, size, flags))
LSM_HOOK(int, 0, inode_getxattr, security_inode_getxattr, gen, PRIV_DENTRY(dentry),
	 (struct dentry *dentry, const char *name), (dentry, name))
LSM_HOOK(int, 0, inode_listxattr, security_inode_listxattr, gen, PRIV_DENTRY(dentry),
	 (struct dentry *dentry), (dentry))
LSM_HOOK(int, 0, inode_removexattr, security_inode_removexattr, hand, PRIV_DENTRY(dentry),
	 (struct mnt_idmap *idmap, struct dentry *dentry, const char *name), (idmap, dentry, name))
LSM_HOOK(int, 0, inode_set_acl, security_inode_set_acl, gen, PRIV_DENTRY(dentry),
	 (struct mnt_idmap *idmap, struct dentry *dentry, const char *acl_name,
	  struct posix_acl *kacl),
	 (idmap, dentry, acl_name, kacl))
LSM_HOOK(int, 0, inode_get_acl, security_inode_get_acl, gen, PRIV_DENTRY(dentry),
	 (struct mnt_idmap *idmap, struct dentry *dentry, const char *acl_name),
	 (idmap, dentry, acl_name))
LSM_HOOK(int, 0, inode_remove_acl, security_inode_remove_acl, gen, PRIV_DENTRY(dentry),
	 (struct mnt_idmap *idmap, struct dentry *dentry, const char *acl_name),
	 (idmap, dentry, acl_name))
LSM_HOOK(int, 0, inode_need_killpriv, security_inode_need_killpriv, gen, PRIV_NONE,
	 (struct dentry *dentry), (dentry))
LSM_HOOK(int, 0, inode_killpriv, security_inode_killpriv, gen, PRIV_NONE,
	 (struct mnt_idmap *idmap, struct dentry *dentry), (idmap, dentry))
LSM_HOOK(int, 0, inode_listsecurity, security_inode_listsecurity, gen, PRIV_INODE(inode),
	 (struct inode *inode, char *buffer, size_t buffer_size), (inode, buffer, buffer_size))
LSM_HOOK(int, 0, inode_copy_up, security_inode_copy_up, gen, PRIV_NONE,
	 (struct dentry *src, struct cred **new_), (src, new_))
LSM_HOOK(int, 0, inode_setintegrity, security_inode_setintegrity, gen, PRIV_NONE,
	 (const struct inode *inode, enum lsm_integrity_type type, const void *value, size_t size),
	 (inode, type, value, size))
LSM_HOOK(int, 0, kernfs_init_security, security_kernfs_init_security, gen, PRIV_NONE,
	 (struct kernfs_node *kn_dir, struct kernfs_node *kn), (kn_dir, kn))
LSM_HOOK(int, 0, file_permission, security_file_permission, gen, PRIV_NONE,
	 (struct file *file, int mask), (file, mask))
LSM_HOOK(int, 0, file_alloc_security, security_file_alloc, none, PRIV_NONE,
	 (struct file *file), (file))
LSM_HOOK(int, 0, file_ioctl, security_file_ioctl, gen, PRIV_NONE,
	 (struct file *file, unsigned int cmd, unsigned long arg), (file, cmd, arg))
LSM_HOOK(int, 0, file_ioctl_compat, security_file_ioctl_compat, gen, PRIV_NONE,
	 (struct file *file, unsigned int cmd, unsigned long arg), (file, cmd, arg))
LSM_HOOK(int, 0, mmap_addr, security_mmap_addr, gen, PRIV_NONE, (unsigned long addr), (addr))
LSM_HOOK(int, 0, mmap_file, security_mmap_file, none, PRIV_NONE,
	 (struct file *file, unsigned long reqprot, unsigned long prot, unsigned long flags),
	 (file, reqprot, prot, flags))
LSM_HOOK(int, 0, file_mprotect, security_file_mprotect, gen, PRIV_NONE,
	 (struct vm_area_struct *vma, unsigned long reqprot, unsigned long prot),
	 (vma, reqprot, prot))
LSM_HOOK(int, 0, file_lock, security_file_lock, gen, PRIV_NONE,
	 (struct file *file, unsigned int cmd), (file, cmd))
LSM_HOOK(int, 0, file_fcntl, security_file_fcntl, gen, PRIV_NONE,
	 (struct file *file, unsigned int cmd, unsigned long arg), (file, cmd, arg))
LSM_HOOK(int, 0, file_send_sigiotask, security_file_send_sigiotask, gen, PRIV_NONE,
	 (struct task_struct *tsk, struct fown_struct *fown, int sig), (tsk, fown, sig))
LSM_HOOK(int, 0, file_receive, security_file_receive, gen, PRIV_NONE, (struct file *file), (file))
LSM_HOOK(int, 0, file_open, security_file_open, hand, PRIV_NONE, (struct file *file), (file))
LSM_HOOK(int, 0, file_post_open, security_file_post_open, gen, PRIV_NONE,
	 (struct file *file, int mask), (file, mask))
LSM_HOOK(int, 0, file_truncate, security_file_truncate, gen, PRIV_NONE,
	 (struct file *file), (file))
LSM_HOOK(int, 0, task_alloc, security_task_alloc, hand, PRIV_NONE,
	 (struct task_struct *task, unsigned long clone_flags), (task, clone_flags))
LSM_HOOK(int, 0, cred_alloc_blank, security_cred_alloc_blank, none, PRIV_NONE,
	 (struct cred *cred, gfp_t gfp), (cred, gfp))
LSM_HOOK(int, 0, cred_prepare, security_prepare_creds, none, PRIV_NONE,
	 (struct cred *new_, const struct cred *old, gfp_t gfp), (new_, old, gfp))
LSM_HOOK(int, 0, kernel_act_as, security_kernel_act_as, gen, PRIV_NONE,
	 (struct cred *new_, u32 secid), (new_, secid))
LSM_HOOK(int, 0, kernel_create_files_as, security_kernel_create_files_as, gen, PRIV_NONE,
	 (struct cred *new_, struct inode *inode), (new_, inode))
LSM_HOOK(int, 0, kernel_module_request, security_kernel_module_request, gen, PRIV_NONE,
	 (char *kmod_name), (kmod_name))
LSM_HOOK(int, 0, kernel_load_data, security_kernel_load_data, gen, PRIV_NONE,
	 (enum kernel_load_data_id id, bool contents), (id, contents))
LSM_HOOK(int, 0, kernel_post_load_data, security_kernel_post_load_data, gen, PRIV_NONE,
	 (char *buf, loff_t size, enum kernel_load_data_id id, char *description),
	 (buf, size, id, description))
LSM_HOOK(int, 0, kernel_read_file, security_kernel_read_file, gen, PRIV_NONE,
	 (struct file *file, enum kernel_read_file_id id, bool contents), (file, id, contents))
LSM_HOOK(int, 0, kernel_post_read_file, security_kernel_post_read_file, gen, PRIV_NONE,
	 (struct file *file, char *buf, loff_t size, enum kernel_read_file_id id),
	 (file, buf, size, id))
LSM_HOOK(int, 0, task_fix_setuid, security_task_fix_setuid, gen, PRIV_NONE,
	 (struct cred *new_, const struct cred *old, int flags), (new_, old, flags))
LSM_HOOK(int, 0, task_fix_setgid, security_task_fix_setgid, gen, PRIV_NONE,
	 (struct cred *new_, const struct cred *old, int flags), (new_, old, flags))
LSM_HOOK(int, 0, task_fix_setgroups, security_task_fix_setgroups, gen, PRIV_NONE,
	 (struct cred *new_, const struct cred *old), (new_, old))
LSM_HOOK(int, 0, task_setpgid, security_task_setpgid, gen, PRIV_NONE,
	 (struct task_struct *p, pid_t pgid), (p, pgid))
LSM_HOOK(int, 0, task_getpgid, security_task_getpgid, gen, PRIV_NONE, (struct task_struct *p), (p))
LSM_HOOK(int, 0, task_getsid, security_task_getsid, gen, PRIV_NONE, (struct task_struct *p), (p))
LSM_HOOK(int, 0, task_setnice, security_task_setnice, gen, PRIV_NONE,
	 (struct task_struct *p, int nice), (p, nice))
LSM_HOOK(int, 0, task_setioprio, security_task_setioprio, gen, PRIV_NONE,
	 (struct task_struct *p, int ioprio), (p, ioprio))
LSM_HOOK(int, 0, task_getioprio, security_task_getioprio, gen, PRIV_NONE,
	 (struct task_struct *p), (p))
LSM_HOOK(int, 0, task_prlimit, security_task_prlimit, gen, PRIV_NONE,
	 (const struct cred *cred, const struct cred *tcred, unsigned int flags), (cred, tcred, flags))
LSM_HOOK(int, 0, task_setrlimit, security_task_setrlimit, gen, PRIV_NONE,
	 (struct task_struct *p, unsigned int resource, struct rlimit *new_rlim),
	 (p, resource, new_rlim))
LSM_HOOK(int, 0, task_setscheduler, security_task_setscheduler, gen, PRIV_NONE,
	 (struct task_struct *p), (p))
LSM_HOOK(int, 0, task_getscheduler, security_task_getscheduler, gen, PRIV_NONE,
	 (struct task_struct *p), (p))
LSM_HOOK(int, 0, task_movememory, security_task_movememory, gen, PRIV_NONE,
	 (struct task_struct *p), (p))
LSM_HOOK(int, 0, task_kill, security_task_kill, gen, PRIV_NONE,
	 (struct task_struct *p, struct kernel_siginfo *info, int sig, const struct cred *cred),
	 (p, info, sig, cred))
LSM_HOOK(int, 0, userns_create, security_create_user_ns, gen, PRIV_NONE,
	 (const struct cred *cred), (cred))
LSM_HOOK(int, 0, ipc_permission, security_ipc_permission, gen, PRIV_NONE,
	 (struct kern_ipc_perm *ipcp, short flag), (ipcp, flag))
LSM_HOOK(int, 0, msg_msg_alloc_security, security_msg_msg_alloc, none, PRIV_NONE,
	 (struct msg_msg *msg), (msg))
LSM_HOOK(int, 0, msg_queue_alloc_security, security_msg_queue_alloc, none, PRIV_NONE,
	 (struct kern_ipc_perm *msq), (msq))
LSM_HOOK(int, 0, msg_queue_associate, security_msg_queue_associate, gen, PRIV_NONE,
	 (struct kern_ipc_perm *msq, int msqflg), (msq, msqflg))
LSM_HOOK(int, 0, msg_queue_msgctl, security_msg_queue_msgctl, gen, PRIV_NONE,
	 (struct kern_ipc_perm *msq, int cmd), (msq, cmd))
LSM_HOOK(int, 0, msg_queue_msgsnd, security_msg_queue_msgsnd, gen, PRIV_NONE,
	 (struct kern_ipc_perm *msq, struct msg_msg *msg, int msqflg), (msq, msg, msqflg))
LSM_HOOK(int, 0, msg_queue_msgrcv, security_msg_queue_msgrcv, gen, PRIV_NONE,
	 (struct kern_ipc_perm *msq, struct msg_msg *msg, struct task_struct *target, long type,
	  int mode),
	 (msq, msg, target, type, mode))
LSM_HOOK(int, 0, shm_alloc_security, security_shm_alloc, none, PRIV_NONE,
	 (struct kern_ipc_perm *shp), (shp))
LSM_HOOK(int, 0, shm_associate, security_shm_associate, gen, PRIV_NONE,
	 (struct kern_ipc_perm *shp, int shmflg), (shp, shmflg))
LSM_HOOK(int, 0, shm_shmctl, security_shm_shmctl, gen, PRIV_NONE,
	 (struct kern_ipc_perm *shp, int cmd), (shp, cmd))
LSM_HOOK(int, 0, shm_shmat, security_shm_shmat, gen, PRIV_NONE,
	 (struct kern_ipc_perm *shp, char *shmaddr, int shmflg), (shp, shmaddr, shmflg))
LSM_HOOK(int, 0, sem_alloc_security, security_sem_alloc, none, PRIV_NONE,
	 (struct kern_ipc_perm *sma), (sma))
LSM_HOOK(int, 0, sem_associate, security_sem_associate, gen, PRIV_NONE,
	 (struct kern_ipc_perm *sma, int semflg), (sma, semflg))
LSM_HOOK(int, 0, sem_semctl, security_sem_semctl, gen, PRIV_NONE,
	 (struct kern_ipc_perm *sma, int cmd), (sma, cmd))
LSM_HOOK(int, 0, sem_semop, security_sem_semop, gen, PRIV_NONE,
	 (struct kern_ipc_perm *sma, struct sembuf *sops, unsigned int nsops, int alter),
	 (sma, sops, nsops, alter))
LSM_HOOK(int, 0, netlink_send, security_netlink_send, gen, PRIV_NONE,
	 (struct sock *sk, struct sk_buff *skb), (sk, skb))
LSM_HOOK(int, 0, ismaclabel, security_ismaclabel, gen, PRIV_NONE, (const char *name), (name))
LSM_HOOK(int, 0, secctx_to_secid, security_secctx_to_secid, hand, PRIV_NONE,
	 (const char *secdata, u32 seclen, u32 *secid), (secdata, seclen, secid))
LSM_HOOK(int, 0, inode_notifysecctx, security_inode_notifysecctx, gen, PRIV_NONE,
	 (struct inode *inode, void *ctx, u32 ctxlen), (inode, ctx, ctxlen))
LSM_HOOK(int, 0, inode_setsecctx, security_inode_setsecctx, gen, PRIV_NONE,
	 (struct dentry *dentry, void *ctx, u32 ctxlen), (dentry, ctx, ctxlen))
LSM_HOOK(int, 0, unix_stream_connect, security_unix_stream_connect, gen, PRIV_NONE,
	 (struct sock *sock, struct sock *other, struct sock *newsk), (sock, other, newsk))
LSM_HOOK(int, 0, unix_may_send, security_unix_may_send, gen, PRIV_NONE,
	 (struct socket *sock, struct socket *other), (sock, other))
LSM_HOOK(int, 0, socket_create, security_socket_create, gen, PRIV_NONE,
	 (int family, int type, int protocol, int kern), (family, type, protocol, kern))
LSM_HOOK(int, 0, socket_post_create, security_socket_post_create, gen, PRIV_NONE,
	 (struct socket *sock, int family, int type, int protocol, int kern),
	 (sock, family, type, protocol, kern))
LSM_HOOK(int, 0, socket_socketpair, security_socket_socketpair, gen, PRIV_NONE,
	 (struct socket *socka, struct socket *sockb), (socka, sockb))
LSM_HOOK(int, 0, socket_bind, security_socket_bind, gen, PRIV_NONE,
	 (struct socket *sock, struct sockaddr *address, int addrlen), (sock, address, addrlen))
LSM_HOOK(int, 0, socket_connect, security_socket_connect, gen, PRIV_NONE,
	 (struct socket *sock, struct sockaddr *address, int addrlen), (sock, address, addrlen))
LSM_HOOK(int, 0, socket_listen, security_socket_listen, gen, PRIV_NONE,
	 (struct socket *sock, int backlog), (sock, backlog))
LSM_HOOK(int, 0, socket_accept, security_socket_accept, gen, PRIV_NONE,
	 (struct socket *sock, struct socket *newsock), (sock, newsock))
LSM_HOOK(int, 0, socket_sendmsg, security_socket_sendmsg, gen, PRIV_NONE,
	 (struct socket *sock, struct msghdr *msg, int size), (sock, msg, size))
LSM_HOOK(int, 0, socket_recvmsg, security_socket_recvmsg, gen, PRIV_NONE,
	 (struct socket *sock, struct msghdr *msg, int size, int flags), (sock, msg, size, flags))
LSM_HOOK(int, 0, socket_getsockname, security_socket_getsockname, gen, PRIV_NONE,
	 (struct socket *sock), (sock))
LSM_HOOK(int, 0, socket_getpeername, security_socket_getpeername, gen, PRIV_NONE,
	 (struct socket *sock), (sock))
LSM_HOOK(int, 0, socket_getsockopt, security_socket_getsockopt, gen, PRIV_NONE,
	 (struct socket *sock, int level, int optname), (sock, level, optname))
LSM_HOOK(int, 0, socket_setsockopt, security_socket_setsockopt, gen, PRIV_NONE,
	 (struct socket *sock, int level, int optname), (sock, level, optname))
LSM_HOOK(int, 0, socket_shutdown, security_socket_shutdown, gen, PRIV_NONE,
	 (struct socket *sock, int how), (sock, how))
LSM_HOOK(int, 0, socket_sock_rcv_skb, security_sock_rcv_skb, gen, PRIV_NONE,
	 (struct sock *sk, struct sk_buff *skb), (sk, skb))
LSM_HOOK(int, 0, sk_alloc_security, security_sk_alloc, none, PRIV_NONE,
	 (struct sock *sk, int family, gfp_t priority), (sk, family, priority))
LSM_HOOK(int, 0, inet_conn_request, security_inet_conn_request, gen, PRIV_NONE,
	 (const struct sock *sk, struct sk_buff *skb, struct request_sock *req), (sk, skb, req))
LSM_HOOK(int, 0, secmark_relabel_packet, security_secmark_relabel_packet, gen, PRIV_NONE,
	 (u32 secid), (secid))
LSM_HOOK(int, 0, tun_dev_alloc_security, security_tun_dev_alloc_security, none, PRIV_NONE,
	 (void *security), (security))
LSM_HOOK(int, 0, tun_dev_create, security_tun_dev_create, gen, PRIV_NONE, (void), ())
LSM_HOOK(int, 0, tun_dev_attach_queue, security_tun_dev_attach_queue, gen, PRIV_NONE,
	 (void *security), (security))
LSM_HOOK(int, 0, tun_dev_attach, security_tun_dev_attach, gen, PRIV_NONE,
	 (struct sock *sk, void *security), (sk, security))
LSM_HOOK(int, 0, tun_dev_open, security_tun_dev_open, gen, PRIV_NONE,
	 (void *security), (security))
LSM_HOOK(int, 0, sctp_assoc_request, security_sctp_assoc_request, gen, PRIV_NONE,
	 (struct sctp_association *asoc, struct sk_buff *skb), (asoc, skb))
LSM_HOOK(int, 0, sctp_bind_connect, security_sctp_bind_connect, gen, PRIV_NONE,
	 (struct sock *sk, int optname, struct sockaddr *address, int addrlen),
	 (sk, optname, address, addrlen))
LSM_HOOK(int, 0, sctp_assoc_established, security_sctp_assoc_established, gen, PRIV_NONE,
	 (struct sctp_association *asoc, struct sk_buff *skb), (asoc, skb))
LSM_HOOK(int, 0, mptcp_add_subflow, security_mptcp_add_subflow, gen, PRIV_NONE,
	 (struct sock *sk, struct sock *ssk), (sk, ssk))
LSM_HOOK(int, 0, key_alloc, security_key_alloc, none, PRIV_NONE,
	 (struct key *key, const struct cred *cred, unsigned long flags), (key, cred, flags))
LSM_HOOK(int, 0, key_permission, security_key_permission, gen, PRIV_NONE,
	 (key_ref_t key_ref, const struct cred *cred, enum key_need_perm need_perm),
	 (key_ref, cred, need_perm))
LSM_HOOK(int, 0, key_getsecurity, security_key_getsecurity, gen, PRIV_NONE,
	 (struct key *key, char **buffer), (key, buffer))
LSM_HOOK(int, 0, audit_rule_init, security_audit_rule_init, gen, PRIV_NONE,
	 (u32 field, u32 op, char *rulestr, void **lsmrule, gfp_t gfp),
	 (field, op, rulestr, lsmrule, gfp))
LSM_HOOK(int, 0, audit_rule_known, security_audit_rule_known, gen, PRIV_NONE,
	 (struct audit_krule *krule), (krule))
LSM_HOOK(int, 0, audit_rule_match, security_audit_rule_match, gen, PRIV_NONE,
	 (u32 secid, u32 field, u32 op, void *lsmrule), (secid, field, op, lsmrule))
LSM_HOOK(int, 0, bpf, security_bpf, gen, PRIV_NONE,
	 (int cmd, union bpf_attr *attr, unsigned int size), (cmd, attr, size))
LSM_HOOK(int, 0, bpf_map, security_bpf_map, gen, PRIV_NONE,
	 (struct bpf_map *map, fmode_t fmode), (map, fmode))
LSM_HOOK(int, 0, bpf_prog, security_bpf_prog, gen, PRIV_NONE, (struct bpf_prog *prog), (prog))
LSM_HOOK(int, 0, bpf_map_create, security_bpf_map_create, gen, PRIV_NONE,
	 (struct bpf_map *map, union bpf_attr *attr, struct bpf_token *token), (map, attr, token))
LSM_HOOK(int, 0, bpf_prog_load, security_bpf_prog_load, gen, PRIV_NONE,
	 (struct bpf_prog *prog, union bpf_attr *attr, struct bpf_token *token), (prog, attr, token))
LSM_HOOK(int, 0, bpf_token_create, security_bpf_token_create, gen, PRIV_NONE,
	 (struct bpf_token *token, union bpf_attr *attr, const struct path *path),
	 (token, attr, path))
LSM_HOOK(int, 0, bpf_token_cmd, security_bpf_token_cmd, gen, PRIV_NONE,
	 (const struct bpf_token *token, enum bpf_cmd cmd), (token, cmd))
LSM_HOOK(int, 0, bpf_token_capable, security_bpf_token_capable, gen, PRIV_NONE,
	 (const struct bpf_token *token, int cap), (token, cap))
LSM_HOOK(int, 0, locked_down, security_locked_down, gen, PRIV_NONE,
	 (enum lockdown_reason what), (what))
LSM_HOOK(int, 0, perf_event_open, security_perf_event_open, gen, PRIV_NONE,
	 (struct perf_event_attr *attr, int type), (attr, type))
LSM_HOOK(int, 0, perf_event_alloc, security_perf_event_alloc, none, PRIV_NONE,
	 (struct perf_event *event), (event))
LSM_HOOK(int, 0, perf_event_read, security_perf_event_read, gen, PRIV_NONE,
	 (struct perf_event *event), (event))
LSM_HOOK(int, 0, perf_event_write, security_perf_event_write, gen, PRIV_NONE,
	 (struct perf_event *event), (event))
LSM_HOOK(int, 0, uring_override_creds, security_uring_override_creds, gen, PRIV_NONE,
	 (const struct cred *new_), (new_))
LSM_HOOK(int, 0, uring_sqpoll, security_uring_sqpoll, gen, PRIV_NONE, (void), ())
LSM_HOOK(int, 0, uring_cmd, security_uring_cmd, gen, PRIV_NONE,
	 (struct io_uring_cmd *ioucmd), (ioucmd))
LSM_HOOK(int, 0, bdev_alloc_security, security_bdev_alloc, none, PRIV_NONE,
	 (struct block_device *bdev), (bdev))
LSM_HOOK(int, 0, bdev_setintegrity, security_bdev_setintegrity, gen, PRIV_NONE,
	 (struct block_device *bdev, enum lsm_integrity_type type, const void *value, size_t size),
	 (bdev, type, value, size))

// Decision hooks with default -EOPNOTSUPP: the first module that supports the operation answers.
LSM_HOOK(int, -EOPNOTSUPP, dentry_init_security, security_dentry_init_security, gen, PRIV_NONE,
	 (struct dentry *dentry, int mode, const struct qstr *name, const char **xattr_name,
	  void **ctx, u32 *ctxlen),
	 (dentry, mode, name, xattr_name, ctx, ctxlen))
LSM_HOOK(int, -EOPNOTSUPP, inode_getsecurity, security_inode_getsecurity, gen, PRIV_INODE(inode),
	 (struct mnt_idmap *idmap, struct inode *inode, const char *name, void **buffer, bool alloc),
	 (idmap, inode, name, buffer, alloc))
LSM_HOOK(int, -EOPNOTSUPP, inode_setsecurity, security_inode_setsecurity, gen, PRIV_INODE(inode),
	 (struct inode *inode, const char *name, const void *value, size_t size, int flags),
	 (inode, name, value, size, flags))
LSM_HOOK(int, -EOPNOTSUPP, inode_copy_up_xattr, security_inode_copy_up_xattr, gen, PRIV_NONE,
	 (struct dentry *src, const char *name), (src, name))
LSM_HOOK(int, -EOPNOTSUPP, secid_to_secctx, security_secid_to_secctx, gen, PRIV_NONE,
	 (u32 secid, char **secdata, u32 *seclen), (secid, secdata, seclen))
LSM_HOOK(int, -EOPNOTSUPP, inode_getsecctx, security_inode_getsecctx, gen, PRIV_NONE,
	 (struct inode *inode, void **ctx, u32 *ctxlen), (inode, ctx, ctxlen))

// Decision hooks with default -ENOPROTOOPT.
LSM_HOOK(int, -ENOPROTOOPT, socket_getpeersec_stream, security_socket_getpeersec_stream, gen,
	 PRIV_NONE, (struct socket *sock, char *optval, int *optlen, unsigned int len),
	 (sock, optval, optlen, len))
LSM_HOOK(int, -ENOPROTOOPT, socket_getpeersec_dgram, security_socket_getpeersec_dgram, gen,
	 PRIV_NONE, (struct socket *sock, struct sk_buff *skb, u32 *secid), (sock, skb, secid))

// Broadcast hooks: every handler is told, nothing is returned.
LSM_HOOK(void, 0, bprm_committing_creds, security_bprm_committing_creds, gen, PRIV_NONE,
	 (const struct orvex_binprm *bprm), (bprm))
LSM_HOOK(void, 0, bprm_committed_creds, security_bprm_committed_creds, gen, PRIV_NONE,
	 (const struct orvex_binprm *bprm), (bprm))
LSM_HOOK(void, 0, sb_delete, security_sb_delete, gen, PRIV_NONE, (struct super_block *sb), (sb))
LSM_HOOK(void, 0, sb_free_security, security_sb_free, none, PRIV_NONE,
	 (struct super_block *sb), (sb))
LSM_HOOK(void, 0, sb_free_mnt_opts, security_free_mnt_opts, none, PRIV_NONE,
	 (void *mnt_opts), (mnt_opts))
LSM_HOOK(void, 0, path_post_mknod, security_path_post_mknod, gen, PRIV_DENTRY(dentry),
	 (struct mnt_idmap *idmap, struct dentry *dentry), (idmap, dentry))
LSM_HOOK(void, 0, inode_free_security, security_inode_free, none, PRIV_NONE,
	 (struct inode *inode), (inode))
LSM_HOOK(void, 0, inode_free_security_rcu, inode_free_by_rcu, none, PRIV_NONE,
	 (void *inode_security), (inode_security))
LSM_HOOK(void, 0, inode_post_create_tmpfile, security_inode_post_create_tmpfile, gen,
	 PRIV_INODE(inode), (struct mnt_idmap *idmap, struct inode *inode), (idmap, inode))
LSM_HOOK(void, 0, inode_post_setattr, security_inode_post_setattr, gen, PRIV_DENTRY(dentry),
	 (struct mnt_idmap *idmap, struct dentry *dentry, int ia_valid), (idmap, dentry, ia_valid))
LSM_HOOK(void, 0, inode_post_setxattr, security_inode_post_setxattr, gen, PRIV_DENTRY(dentry),
	 (struct dentry *dentry, const char *name, const void *value, size_t size, int flags),
	 (dentry, name, value, size, flags))
LSM_HOOK(void, 0, inode_post_removexattr, security_inode_post_removexattr, gen,
	 PRIV_DENTRY(dentry), (struct dentry *dentry, const char *name), (dentry, name))
LSM_HOOK(void, 0, inode_post_set_acl, security_inode_post_set_acl, gen, PRIV_DENTRY(dentry),
	 (struct dentry *dentry, const char *acl_name, struct posix_acl *kacl),
	 (dentry, acl_name, kacl))
LSM_HOOK(void, 0, inode_post_remove_acl, security_inode_post_remove_acl, gen,
	 PRIV_DENTRY(dentry),
	 (struct mnt_idmap *idmap, struct dentry *dentry, const char *acl_name),
	 (idmap, dentry, acl_name))
LSM_HOOK(void, 0, inode_getsecid, security_inode_getsecid, gen, PRIV_NONE,
	 (struct inode *inode, u32 *secid), (inode, secid))
LSM_HOOK(void, 0, file_release, security_file_release, gen, PRIV_NONE, (struct file *file), (file))
LSM_HOOK(void, 0, file_free_security, security_file_free, none, PRIV_NONE,
	 (struct file *file), (file))
LSM_HOOK(void, 0, file_set_fowner, security_file_set_fowner, gen, PRIV_NONE,
	 (struct file *file), (file))
LSM_HOOK(void, 0, task_free, security_task_free, hand, PRIV_NONE,
	 (struct task_struct *task), (task))
LSM_HOOK(void, 0, cred_free, security_cred_free, none, PRIV_NONE, (struct cred *cred), (cred))
LSM_HOOK(void, 0, cred_transfer, security_transfer_creds, gen, PRIV_NONE,
	 (struct cred *new_, const struct cred *old), (new_, old))
LSM_HOOK(void, 0, cred_getsecid, security_cred_getsecid, hand, PRIV_NONE,
	 (const struct cred *c, u32 *secid), (c, secid))
LSM_HOOK(void, 0, current_getsecid_subj, security_current_getsecid_subj, hand, PRIV_NONE,
	 (u32 *secid), (secid))
LSM_HOOK(void, 0, task_getsecid_obj, security_task_getsecid_obj, hand, PRIV_NONE,
	 (struct task_struct *p, u32 *secid), (p, secid))
LSM_HOOK(void, 0, task_to_inode, security_task_to_inode, gen, PRIV_NONE,
	 (struct task_struct *p, struct inode *inode), (p, inode))
LSM_HOOK(void, 0, ipc_getsecid, security_ipc_getsecid, hand, PRIV_NONE,
	 (struct kern_ipc_perm *ipcp, u32 *secid), (ipcp, secid))
LSM_HOOK(void, 0, msg_msg_free_security, security_msg_msg_free, none, PRIV_NONE,
	 (struct msg_msg *msg), (msg))
LSM_HOOK(void, 0, msg_queue_free_security, security_msg_queue_free, none, PRIV_NONE,
	 (struct kern_ipc_perm *msq), (msq))
LSM_HOOK(void, 0, shm_free_security, security_shm_free, none, PRIV_NONE,
	 (struct kern_ipc_perm *shp), (shp))
LSM_HOOK(void, 0, sem_free_security, security_sem_free, none, PRIV_NONE,
	 (struct kern_ipc_perm *sma), (sma))
LSM_HOOK(void, 0, d_instantiate, security_d_instantiate, gen, PRIV_INODE(inode),
	 (struct dentry *dentry, struct inode *inode), (dentry, inode))
LSM_HOOK(void, 0, release_secctx, security_release_secctx, gen, PRIV_NONE,
	 (char *secdata, u32 seclen), (secdata, seclen))
LSM_HOOK(void, 0, inode_invalidate_secctx, security_inode_invalidate_secctx, gen, PRIV_NONE,
	 (struct inode *inode), (inode))
LSM_HOOK(void, 0, sk_free_security, security_sk_free, none, PRIV_NONE, (struct sock *sk), (sk))
LSM_HOOK(void, 0, sk_clone_security, security_sk_clone, gen, PRIV_NONE,
	 (const struct sock *sk, struct sock *newsk), (sk, newsk))
LSM_HOOK(void, 0, sk_getsecid, security_sk_classify_flow, none, PRIV_NONE,
	 (const struct sock *sk, u32 *secid), (sk, secid))
LSM_HOOK(void, 0, sock_graft, security_sock_graft, gen, PRIV_NONE,
	 (struct sock *sk, struct socket *parent), (sk, parent))
LSM_HOOK(void, 0, inet_csk_clone, security_inet_csk_clone, gen, PRIV_NONE,
	 (struct sock *newsk, const struct request_sock *req), (newsk, req))
LSM_HOOK(void, 0, inet_conn_established, security_inet_conn_established, gen, PRIV_NONE,
	 (struct sock *sk, struct sk_buff *skb), (sk, skb))
LSM_HOOK(void, 0, secmark_refcount_inc, security_secmark_refcount_inc, gen, PRIV_NONE, (void), ())
LSM_HOOK(void, 0, secmark_refcount_dec, security_secmark_refcount_dec, gen, PRIV_NONE, (void), ())
LSM_HOOK(void, 0, req_classify_flow, security_req_classify_flow, gen, PRIV_NONE,
	 (const struct request_sock *req, struct flowi_common *flic), (req, flic))
LSM_HOOK(void, 0, sctp_sk_clone, security_sctp_sk_clone, gen, PRIV_NONE,
	 (struct sctp_association *asoc, struct sock *sk, struct sock *newsk), (asoc, sk, newsk))
LSM_HOOK(void, 0, key_post_create_or_update, security_key_post_create_or_update, gen, PRIV_NONE,
	 (struct key *keyring, struct key *key, const void *payload, size_t payload_len,
	  unsigned long flags, bool create),
	 (keyring, key, payload, payload_len, flags, create))
LSM_HOOK(void, 0, audit_rule_free, security_audit_rule_free, gen, PRIV_NONE,
	 (void *lsmrule), (lsmrule))
LSM_HOOK(void, 0, bpf_map_free, security_bpf_map_free, gen, PRIV_NONE, (struct bpf_map *map), (map))
LSM_HOOK(void, 0, bpf_prog_free, security_bpf_prog_free, gen, PRIV_NONE,
	 (struct bpf_prog *prog), (prog))
LSM_HOOK(void, 0, bpf_token_free, security_bpf_token_free, gen, PRIV_NONE,
	 (struct bpf_token *token), (token))
LSM_HOOK(void, 0, initramfs_populated, security_initramfs_populated, gen, PRIV_NONE, (void), ())
LSM_HOOK(void, 0, bdev_free_security, security_bdev_free, none, PRIV_NONE,
	 (struct block_device *bdev), (bdev))

// Hooks with a combining rule of their own.
LSM_HOOK(int, 0, vm_enough_memory, security_vm_enough_memory_mm, hand, PRIV_NONE,
	 (struct mm_struct *mm, long pages), (mm, pages))
LSM_HOOK(int, -ENOPARAM, fs_context_parse_param, security_fs_context_parse_param, hand,
	 PRIV_NONE, (struct fs_context *fc, struct fs_parameter *param), (fc, param))
LSM_HOOK(int, 0, sb_set_mnt_opts, security_sb_set_mnt_opts, hand, PRIV_NONE,
	 (struct super_block *sb, void *mnt_opts, unsigned long kern_flags,
	  unsigned long *set_kern_flags),
	 (sb, mnt_opts, kern_flags, set_kern_flags))
LSM_HOOK(int, 0, inode_init_security, security_inode_init_security, none, PRIV_NONE,
	 (struct inode *inode, struct inode *dir, const struct qstr *qstr, struct xattr *xattrs,
	  int *xattr_count),
	 (inode, dir, qstr, xattrs, xattr_count))
LSM_HOOK(int, -ENOSYS, task_prctl, security_task_prctl, hand, PRIV_NONE,
	 (int option, unsigned long arg2, unsigned long arg3, unsigned long arg4,
	  unsigned long arg5),
	 (option, arg2, arg3, arg4, arg5))
LSM_HOOK(int, -EOPNOTSUPP, getselfattr, security_getselfattr, none, PRIV_NONE,
	 (unsigned int attr, struct lsm_ctx *ctx, u32 *size, u32 flags), (attr, ctx, size, flags))
LSM_HOOK(int, -EOPNOTSUPP, setselfattr, security_setselfattr, none, PRIV_NONE,
	 (unsigned int attr, struct lsm_ctx *ctx, u32 size, u32 flags), (attr, ctx, size, flags))
LSM_HOOK(int, -EINVAL, getprocattr, security_getprocattr, none, PRIV_NONE,
	 (struct task_struct *p, const char *name, char **value), (p, name, value))
LSM_HOOK(int, -EINVAL, setprocattr, security_setprocattr, none, PRIV_NONE,
	 (const char *name, void *value, size_t size), (name, value, size))
