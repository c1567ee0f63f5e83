CREATE TABLE IF NOT EXISTS `node` (
  `id` int NOT NULL AUTO_INCREMENT COMMENT '自增主键',
  `network` varchar(64) NOT NULL COMMENT '网络ID',
  `node_no` int NOT NULL COMMENT '节点编号',
  `serial` varchar(64) NOT NULL COMMENT '设备的硬件序列号',
  `parent` int NOT NULL DEFAULT -1 COMMENT '上级节点的设备编号（0表示根节点，-1表示未组网）',
  `setpar` int NOT NULL DEFAULT 0 COMMENT '指定的上级节点设备编号（0表示不指定）',
  `props` json NULL DEFAULT NULL COMMENT '属性',
  `root` int NOT NULL DEFAULT 0 COMMENT '根节点编号',
  `rev` bigint NOT NULL DEFAULT 0 COMMENT '属性版本号',
  `created` bigint NOT NULL COMMENT '创建时间（毫秒级时间戳）',
  `updated` bigint NOT NULL COMMENT '更新时间（毫秒级时间戳）',
  PRIMARY KEY (`id`),
  UNIQUE KEY `sn` (`serial`),
  UNIQUE KEY `nid` (`network`, `node_no`),
  KEY `root` (`root`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_520_ci
